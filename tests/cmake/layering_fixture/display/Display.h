#pragma once
struct Display {
  int Value() const;
  int Member() const;  // defined in high/Member.cpp
};
