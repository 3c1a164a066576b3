/*
 * Reads the view options one argument at a time and judges the camera's place at the end. A
 * command's loop calls Take, which writes straight into the caller's HostView. Finish has to
 * follow the last argument, as only then is it known whether all three camera options came, and it
 * alone sets placed.
 */
#include "host/ViewOptions.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace nimbrel::host {

bool ParseNumber(const char* text, double* value) {
  char* end = nullptr;
  *value = std::strtod(text, &end);
  return end != text && *end == 0;
}

bool ParseWholeNumbers(const std::string& text, int count, LONG* out) {
  size_t from = 0;
  for (int i = 0; i < count; ++i) {
    const size_t comma = text.find(',', from);
    // Each item but the last must be followed by a comma, and the last must not be: with count 4,
    // 1,2,3 fails at its third item and 1,2,3,4,5 at its fourth.
    if ((i < count - 1) != (comma != std::string::npos)) return false;
    const std::string item = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    double v = 0;
    // The range is checked on the double, before any conversion.
    if (!ParseNumber(item.c_str(), &v) || !(v >= INT32_MIN && v <= INT32_MAX) || v != std::floor(v)) return false;
    out[i] = static_cast<LONG>(v);
    from = comma + 1;
  }
  return true;
}

ViewOptions::Taken ViewOptions::Take(int argc, char** argv, int* i) {
  const std::string arg = argv[*i];
  const bool side = arg == "--width" || arg == "--height";
  const bool place = arg == "--lon" || arg == "--lat" || arg == "--alt";
  if (!side && !place) return Taken::kNotOurs;
  double v = 0;
  // A missing value leaves number false and so gets the same message as a bad one.
  const bool number = *i + 1 < argc && ParseNumber(argv[++*i], &v);
  if (side) {
    // Written as a negated range so that nan, for which both comparisons are false, is refused
    // too.
    if (!number || !(v >= 1 && v <= kMaxViewSide) || v != std::floor(v)) {
      std::fprintf(stderr, "nimbrel %s: %s must be 1 to %d, whole pixels\n", command_, arg.c_str(), kMaxViewSide);
      return Taken::kBad;
    }
    (arg == "--width" ? view_->width : view_->height) = static_cast<int>(v);
    return Taken::kTaken;
  }
  if (arg == "--lon") {
    if (!number || !(v >= -180 && v <= 180)) {
      std::fprintf(stderr, "nimbrel %s: --lon must be -180 to 180 degrees\n", command_);
      return Taken::kBad;
    }
    view_->longitude = v, lon_ = true;
  } else if (arg == "--lat") {
    if (!number || !(v >= -90 && v <= 90)) {
      std::fprintf(stderr, "nimbrel %s: --lat must be -90 to 90 degrees\n", command_);
      return Taken::kBad;
    }
    view_->latitude = v, lat_ = true;
  } else {
    if (!number || !(v > 0 && std::isfinite(v))) {
      std::fprintf(stderr, "nimbrel %s: --alt must be above 0 km\n", command_);
      return Taken::kBad;
    }
    view_->altitudeKm = v, alt_ = true;
  }
  return Taken::kTaken;
}

bool ViewOptions::Finish() {
  if ((lon_ || lat_ || alt_) && !(lon_ && lat_ && alt_)) {
    std::fprintf(stderr, "nimbrel %s: --lon, --lat and --alt go together\n", command_);
    return false;
  }
  // Past the check the three flags are equal, so lon_ speaks for all of them.
  view_->placed = lon_;
  return true;
}

}  // namespace nimbrel::host
