#include "internal/service/service.h"

#include "internal/pkg/errcodes/errcodes.h"

namespace velmora::service {

core::Error Service::Update(const core::Context& ctx) const {
  if (grib == nullptr) return {};
  return grib->Update(ctx);
}

core::Error Service::Close() const {
  logger.Info("service stopped");
  return {};
}

core::Result<std::pair<double, double>> Service::ExtractWind(const core::Context& ctx, double lat,
                                                             double lon, double alt,
                                                             core::TimePoint t) const {
  if (grib == nullptr) return errcodes::ErrNoGribDataset;
  return grib->Extract(ctx, lat, lon, alt, t);
}

core::Error Service::UpdateWeatherData(const core::Context& ctx) const { return Update(ctx); }

grib::live::DatasetLease Service::LeaseDataset() const {
  if (grib == nullptr) return {};
  return grib->Lease();
}

std::vector<std::shared_ptr<const grib::dataset>> Service::OlderDatasets(size_t most) const {
  if (grib == nullptr) return {};
  return grib->OlderDatasets(most);
}

std::shared_ptr<const std::string> Service::CachedPrediction(std::string_view key) const {
  if (grib == nullptr) return nullptr;
  return grib->CacheGet(key);
}

void Service::StorePrediction(std::string key, std::shared_ptr<const std::string> answer) const {
  if (grib == nullptr) return;
  grib->CacheSet(std::move(key), std::move(answer));
}

}  // namespace velmora::service
