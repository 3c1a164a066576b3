#pragma once
// The command line options of the commands that draw a view (render, select,
// locate): the viewer's size and the camera's place, read and checked alike.
#include <string>

#include "host/HostDisplay.h"
#include "platform/com/ComTypes.h"

namespace nimbrel::host {

inline constexpr int kMaxViewSide = 16384;  // pixels

// The whole text as a number (strtod's forms, inf and nan among them: the
// option's range check refuses those).
bool ParseNumber(const char* text, double* value);

// The whole text as count whole numbers between commas, each within 32 bits
// ("X,Y", "X0,Y0,X1,Y1"): false on anything else.
bool ParseWholeNumbers(const std::string& text, int count, LONG* out);

// --width W, --height H (whole pixels, 1 to kMaxViewSide) and
// --lon X --lat Y --alt KM (degrees and kilometres; all three or none).
class ViewOptions {
 public:
  enum class Taken { kNotOurs, kTaken, kBad };

  // command names the command in messages ("render"); view holds the
  // defaults and receives what the arguments say.
  ViewOptions(const char* command, HostView* view) : command_(command), view_(view) {}

  // Reads argv[*i] and its value (*i then points at the value) when it is
  // one of these options; kBad after saying on standard error what is wrong.
  Taken Take(int argc, char** argv, int* i);

  // After the last argument: the camera's place is whole or absent; false
  // after saying so on standard error.
  bool Finish();

 private:
  const char* command_;
  HostView* view_;
  bool lon_ = false, lat_ = false, alt_ = false;
};

}  // namespace nimbrel::host
