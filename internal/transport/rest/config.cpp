#include "internal/transport/rest/config.h"

#include "internal/pkg/errcodes/errcodes.h"
#include "pkg/envconfig/envconfig.h"

namespace velmora::transport {

core::Result<Config> loadRestConfig() {
  Config cfg{};
  // The timeouts stay plain text: they are accepted and have no effect, so no value of theirs
  // may stop the start.
  core::Error err =
      envconfig::Load(envconfig::Environment::Snapshot(), "ORVO_VELMORA_REST_",
                      {
                          envconfig::String("HOST", "0.0.0.0", &cfg.Host),
                          envconfig::Int("PORT", "8080", &cfg.Port),
                          envconfig::String("READ_TIMEOUT", "30s", &cfg.ReadTimeout),
                          envconfig::String("WRITE_TIMEOUT", "30s", &cfg.WriteTimeout),
                          envconfig::String("IDLE_TIMEOUT", "60s", &cfg.IdleTimeout),
                      });
  if (err) return errcodes::Wrap(err, "failed to parse REST configuration");
  return cfg;
}

}  // namespace velmora::transport
