/*
 * Registers two service routes: /__ping, which answers "ok" without a token, and /__healthcheck,
 * which sits behind the token check and reports CPU, memory and root-disk use as a JSON object.
 */
#include "server/service_routes.h"

#include <nlohmann/json.hpp>

#include "system_stats/host_metrics.h"

namespace server {

void add_service_routes(http::Router& router, TokenVerifier& verifier) {
  router.add("/__ping", {"GET"}, [](http::Request&) { return http::Response::text("ok"); });

  router.add("/__healthcheck", {"GET"},
             verifier.token_required([](http::Request&, const CallerIdentity&) {
               double memory = system_stats::memory_usage_percent();
               double disk = system_stats::disk_usage_percent("/");
               double cpu = system_stats::cpu_percent_since_last_call();
               // ordered_json keeps insertion order, so the keys appear in the body exactly in
               // this order.
               nlohmann::ordered_json health = {
                   {"cpu_usage", cpu}, {"disk_usage", disk}, {"memory_usage", memory}};
               return http::Response::json(health.dump());
             }));
}

}  // namespace server
