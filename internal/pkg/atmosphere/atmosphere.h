#pragma once
// Altitude to pressure by the 1976 U.S. Standard Atmosphere. Pure functions, safe from any thread.

namespace velmora::atmosphere {

// The pressure in pascals at a geometric altitude in metres above sea level. Altitudes below sea
// level extend the lowest layer; altitudes above 86 km keep the top layer's law (the cube ends at
// 2 hPa, about 42 km, long before). The argument must be finite.
double PressureAtAltitude(double metres);

// The natural logarithm of PressureAtAltitude, computed without it: one logarithm at most, the
// form interpolation in ln p wants.
double LogPressureAtAltitude(double metres);

// The air density in kg/m³ at a geometric altitude in metres above sea level, from the same
// layers as PressureAtAltitude (and extended the same way). The argument must be finite.
double DensityAtAltitude(double metres);

}  // namespace velmora::atmosphere
