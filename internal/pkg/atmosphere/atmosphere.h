#pragma once
// The 1976 U.S. Standard Atmosphere (altitude to pressure, temperature and density), and the few
// laws that turn a forecast's own column (the heights of its pressure levels) into the same
// quantities. Pure functions, safe from any thread.

#include <cmath>

namespace velmora::atmosphere {

// The Earth radius of geopotential altitude in the 1976 standard, m. Geopotential height h and
// geometric altitude z are related by h = R z / (R + z); gravity's change with latitude (under
// 0.3 %) is left out, as the standard leaves it out.
inline constexpr double kGeopotentialRadius = 6356766;
// The gas constant of dry air, J/(kg·K), and standard gravity, m/s², of the same standard.
inline constexpr double kDryAirGasConstant = 8.3144598 / 0.0289644;
inline constexpr double kStandardGravity = 9.80665;
// The density of the standard atmosphere at sea level, kg/m³: the density at which a parachute
// falls at its sea-level rate.
inline constexpr double kSeaLevelDensity = 1.2250;

inline double GeopotentialOf(double metres) {
  return kGeopotentialRadius * metres / (kGeopotentialRadius + metres);
}
inline double GeometricOf(double gpm) {
  return kGeopotentialRadius * gpm / (kGeopotentialRadius - gpm);
}

// The mean temperature (K) of the layer between two pressure surfaces pa > pb (Pa) whose
// geopotential heights are za < zb: the hypsometric equation, T = g0 (zb − za) / (R ln(pa / pb)).
inline double LayerTemperature(double pa, double pb, double za, double zb) {
  return kStandardGravity * (zb - za) / (kDryAirGasConstant * std::log(pa / pb));
}

// The temperature in kelvin at a geometric altitude, by the same layers as PressureAtAltitude.
double TemperatureAtAltitude(double metres);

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
