#pragma once
// Geometry values with the Windows layout (plain structs of doubles).
// The empty marker of a point is NaN in every coordinate; IsEmpty tests X.
// operator== compares exactly (no tolerance): equal coordinates, and two
// empty points are equal.
#include <cmath>
#include <limits>

struct WKSPoint {
  double X;
  double Y;

  bool IsEmpty() const { return std::isnan(X); }
  void SetEmpty() { X = Y = std::numeric_limits<double>::quiet_NaN(); }
  double DistanceSquared(const WKSPoint& o) const { return (X - o.X) * (X - o.X) + (Y - o.Y) * (Y - o.Y); }
  double Distance(const WKSPoint& o) const { return std::sqrt(DistanceSquared(o)); }
  bool operator==(const WKSPoint& o) const {
    return (X == o.X && Y == o.Y) || (IsEmpty() && o.IsEmpty());
  }
};

struct WKSPointZ {
  double X;
  double Y;
  double Z;

  static WKSPointZ Empty() {
    WKSPointZ p;
    p.SetEmpty();
    return p;
  }
  bool IsEmpty() const { return std::isnan(X); }
  void SetEmpty() { X = Y = Z = std::numeric_limits<double>::quiet_NaN(); }

  // The p-norm: 1 sum of magnitudes, 2 Euclidean length; any other value the
  // largest magnitude (the infinity norm).
  double Norm(int p = 2) const {
    if (p == 2) return std::sqrt(X * X + Y * Y + Z * Z);
    if (p == 1) return std::fabs(X) + std::fabs(Y) + std::fabs(Z);
    return std::fmax(std::fabs(X), std::fmax(std::fabs(Y), std::fabs(Z)));
  }
  double Length() const { return Norm(2); }
  double LengthSquared() const { return X * X + Y * Y + Z * Z; }
  // The vector divided by its length; a zero vector stays zero.
  WKSPointZ Unit() const {
    const double n = Norm(2);
    return n > 0 ? WKSPointZ{X / n, Y / n, Z / n} : *this;
  }
  void Normalize() { *this = Unit(); }
  double Dot(const WKSPointZ& o) const { return X * o.X + Y * o.Y + Z * o.Z; }
  WKSPointZ Cross(const WKSPointZ& o) const { return {Y * o.Z - Z * o.Y, Z * o.X - X * o.Z, X * o.Y - Y * o.X}; }
  double DistanceSquared(const WKSPointZ& o) const { return (*this - o).LengthSquared(); }
  double Distance(const WKSPointZ& o) const { return std::sqrt(DistanceSquared(o)); }

  WKSPointZ operator+(const WKSPointZ& o) const { return {X + o.X, Y + o.Y, Z + o.Z}; }
  WKSPointZ operator-(const WKSPointZ& o) const { return {X - o.X, Y - o.Y, Z - o.Z}; }
  WKSPointZ operator-() const { return {-X, -Y, -Z}; }
  WKSPointZ operator*(double s) const { return {X * s, Y * s, Z * s}; }
  WKSPointZ operator/(double s) const { return {X / s, Y / s, Z / s}; }
  // Dot product as operator* of two vectors, cross product as operator%.
  double operator*(const WKSPointZ& o) const { return Dot(o); }
  WKSPointZ operator%(const WKSPointZ& o) const { return Cross(o); }
  WKSPointZ& operator+=(const WKSPointZ& o) { return *this = *this + o; }
  WKSPointZ& operator-=(const WKSPointZ& o) { return *this = *this - o; }
  WKSPointZ& operator*=(double s) { return *this = *this * s; }
  WKSPointZ& operator/=(double s) { return *this = *this / s; }
  bool operator==(const WKSPointZ& o) const {
    return (X == o.X && Y == o.Y && Z == o.Z) || (IsEmpty() && o.IsEmpty());
  }
};

inline WKSPointZ operator*(double s, const WKSPointZ& p) { return p * s; }

struct WKSEnvelope {
  double XMin;
  double YMin;
  double XMax;
  double YMax;

  bool IsEmpty() const { return std::isnan(XMin) || XMin > XMax || YMin > YMax; }
  void SetEmpty() { XMin = YMin = XMax = YMax = std::numeric_limits<double>::quiet_NaN(); }
  double Width() const { return XMax - XMin; }
  double Height() const { return YMax - YMin; }
  // True when the two share at least a boundary point; false when either is empty.
  bool Intersects(const WKSEnvelope& o) const {
    return !IsEmpty() && !o.IsEmpty() && XMin <= o.XMax && o.XMin <= XMax && YMin <= o.YMax && o.YMin <= YMax;
  }
  bool Contains(const WKSPoint& p) const { return !IsEmpty() && p.X >= XMin && p.X <= XMax && p.Y >= YMin && p.Y <= YMax; }
  // Grows to include the point (an empty envelope becomes the point).
  void Union(const WKSPoint& p) {
    if (IsEmpty()) {
      XMin = XMax = p.X;
      YMin = YMax = p.Y;
      return;
    }
    XMin = std::fmin(XMin, p.X), XMax = std::fmax(XMax, p.X);
    YMin = std::fmin(YMin, p.Y), YMax = std::fmax(YMax, p.Y);
  }
};

struct WKSEnvelopeZ {
  double XMin;
  double YMin;
  double ZMin;
  double XMax;
  double YMax;
  double ZMax;

  bool IsEmpty() const { return std::isnan(XMin) || XMin > XMax || YMin > YMax || ZMin > ZMax; }
  void SetEmpty() { XMin = YMin = ZMin = XMax = YMax = ZMax = std::numeric_limits<double>::quiet_NaN(); }
  double Width() const { return XMax - XMin; }
  double Height() const { return YMax - YMin; }
  double Depth() const { return ZMax - ZMin; }
  WKSPointZ Center() const { return {(XMin + XMax) / 2, (YMin + YMax) / 2, (ZMin + ZMax) / 2}; }
  WKSPointZ LowerCorner() const { return {XMin, YMin, ZMin}; }
  WKSPointZ UpperCorner() const { return {XMax, YMax, ZMax}; }
  bool Intersects(const WKSEnvelopeZ& o) const {
    return !IsEmpty() && !o.IsEmpty() && XMin <= o.XMax && o.XMin <= XMax && YMin <= o.YMax && o.YMin <= YMax &&
           ZMin <= o.ZMax && o.ZMin <= ZMax;
  }
  void Union(const WKSPointZ& p) {
    if (IsEmpty()) {
      XMin = XMax = p.X;
      YMin = YMax = p.Y;
      ZMin = ZMax = p.Z;
      return;
    }
    XMin = std::fmin(XMin, p.X), XMax = std::fmax(XMax, p.X);
    YMin = std::fmin(YMin, p.Y), YMax = std::fmax(YMax, p.Y);
    ZMin = std::fmin(ZMin, p.Z), ZMax = std::fmax(ZMax, p.Z);
  }
};

static_assert(sizeof(WKSPoint) == 16 && sizeof(WKSPointZ) == 24 && sizeof(WKSEnvelope) == 32 &&
                  sizeof(WKSEnvelopeZ) == 48,
              "Windows layouts");

