#include "internal/pkg/atmosphere/atmosphere.h"

#include <array>
#include <cmath>

namespace velmora::atmosphere {
namespace {

// Constants of the 1976 standard.
constexpr double kG0 = 9.80665;             // m/s², standard gravity
constexpr double kMolarMass = 0.0289644;    // kg/mol, mean molar mass of air
constexpr double kGasConstant = 8.3144598;  // J/(mol·K), the value the standard's tables assume
constexpr double kEarthRadius = 6356766;    // m, the radius used for geopotential altitude

struct Layer {
  double base;         // geopotential altitude of the layer's base, m
  double temperature;  // K at the base
  double lapse;        // K/m
  double pressure;     // Pa at the base
};

// Base pressures follow from the layers below by the same laws; they are tabulated so that the
// result is continuous to the precision of the table.
constexpr std::array<Layer, 7> kLayers = {{
    {0, 288.15, -0.0065, 101325.0},
    {11000, 216.65, 0.0, 22632.06},
    {20000, 216.65, 0.001, 5474.889},
    {32000, 228.65, 0.0028, 868.0187},
    {47000, 270.65, 0.0, 110.9063},
    {51000, 270.65, -0.0028, 66.93887},
    {71000, 214.65, -0.002, 3.956420},
}};

}  // namespace

double LogPressureAtAltitude(double metres) {
  // The layers are defined in geopotential metres.
  const double h = kEarthRadius * metres / (kEarthRadius + metres);
  const Layer* layer = &kLayers[0];
  for (const Layer& l : kLayers) {
    if (h >= l.base) layer = &l;
  }
  constexpr double kGMR = kG0 * kMolarMass / kGasConstant;
  const double dh = h - layer->base;
  static const std::array<double, kLayers.size()> kLogBase = [] {
    std::array<double, kLayers.size()> t{};
    for (size_t i = 0; i < t.size(); ++i) t[i] = std::log(kLayers[i].pressure);
    return t;
  }();
  const double log_base = kLogBase[layer - kLayers.data()];
  if (layer->lapse == 0.0) return log_base - kGMR * dh / layer->temperature;
  const double t = layer->temperature + layer->lapse * dh;
  return log_base + kGMR / layer->lapse * std::log(layer->temperature / t);
}

double PressureAtAltitude(double metres) { return std::exp(LogPressureAtAltitude(metres)); }

double TemperatureAtAltitude(double metres) {
  const double h = kEarthRadius * metres / (kEarthRadius + metres);
  const Layer* layer = &kLayers[0];
  for (const Layer& l : kLayers) {
    if (h >= l.base) layer = &l;
  }
  return layer->temperature + layer->lapse * (h - layer->base);
}

double DensityAtAltitude(double metres) {
  // The ideal gas law with the layer's temperature at that geopotential altitude.
  return PressureAtAltitude(metres) * kMolarMass / (kGasConstant * TemperatureAtAltitude(metres));
}

}  // namespace velmora::atmosphere
