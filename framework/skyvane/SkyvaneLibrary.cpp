// libskyvane.so is made of the subsystem libraries linked whole; its entry
// points live in framework/ServerEntry.cpp. This file only gives the shared
// library target a source of its own.
