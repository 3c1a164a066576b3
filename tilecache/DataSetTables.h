#pragma once
// A data set's tables on the display's side: the symbol table saved as
// recorded drawings ("s%08x.dat") and, on request, as the symbol objects
// ("sc%08x.dat"), with "labels.dat"; the texture table's entries
// ("i%08x.dat") with their texture files and the layer settings file
// ("l%08x.dat"); and the symbol table loaded back from the "sc" files.
// Layouts: tilecache/TableFiles.h. Each operation stands the data set's
// "Tables" folder on the table path stack while it runs. Callers never run
// two table operations at once.
#include <cstdint>

#include "platform/com/ComTypes.h"
#include "tilecache/TableFiles.h"

class SimpleSkyvane;
class vozDataSet;

// What the layer's properties give the tables (ours: the interface the
// properties object answers when it has these settings). Without it the
// recording option is 0, the label setting 0 and no settings file is
// written.
struct ILayerTableSettings : IUnknown {
  NIMBREL_IID("6D1F3A54-0B7E-4C21-9A8D-3E5F7B1C2D40")
  virtual HRESULT get_SymbolRecordingOption(SHORT* option) = 0;  // 3
  virtual HRESULT get_LabelSetting(SHORT* setting) = 0;          // 4
  // 5/6: the five drawing settings (byte, number, byte, number, byte).
  virtual HRESULT GetDrawingSettings(BYTE* a, double* b, BYTE* c, double* d, BYTE* e) = 0;
  virtual HRESULT SetDrawingSettings(BYTE a, double b, BYTE c, double d, BYTE e) = 0;
};

class DataSetTables {
 public:
  // Records and writes symbols first .. first + count - 1 (16-bit numbers,
  // bounded by the display's symbol count) and, with withObjects, their
  // objects; then "labels.dat" when the data set has labels. The data set's
  // symbol table size becomes the display's symbol count. False when a file
  // could not be written (the later symbols are skipped).
  static bool SaveSymbolTable(SimpleSkyvane* display, IUnknown* layer, vozDataSet* dataSet, int ignored,
                              int16_t first, int16_t count, bool withObjects);
  // Writes the display's texture records as entries firstNumber, ... (an
  // existing entry is kept), converts them into texture files when the
  // display makes them, and writes the layer settings file once.
  static bool SaveTextureTable(SimpleSkyvane* display, IUnknown* layer, vozDataSet* dataSet, int firstNumber);
  // Replaces the display's symbol table by the stored symbols; an entry
  // that does not load keeps its number, empty.
  static void LoadSymbolTable(SimpleSkyvane* display, IUnknown* layer, vozDataSet* dataSet);
};
