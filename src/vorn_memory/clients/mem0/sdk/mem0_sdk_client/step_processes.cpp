// The step-process setting: whether the engine's compute-only steps run in worker processes of
// the host's process, and how many per lane.
#include <string>

#include "host/host.hpp"
#include "host/step_processes.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_client/glue.hpp"
#include "vorn_memory/detail/rules.hpp"
#include "vorn_memory/detail/setting_text.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_client::glue {

namespace {

constexpr const char* kStepProcessesEnv = "VORN_MEMORY_STEP_PROCESSES";
// Each process holds the engine and two pipelines (about 240 MB): a handful per lane is already
// more than a lane's steps can use.
constexpr long long kMostPerLane = 8;
constexpr const char* kRule = "off, on or a whole number of processes per lane from 0 to 8";

}  // namespace

void apply_step_processes_setting(const char* operation) {
  nb::object value = host::import_attr("os", "environ").attr("get")(kStepProcessesEnv);
  int per_lane = 0;  // off unless asked: the processes cost more memory than most hosts gain
  if (!value.is_none()) {
    const std::string text = host::utf8(host::strip(value));
    if (!text.empty()) {
      if (const auto word = detail::bool_word(text)) {
        per_lane = *word ? 1 : 0;
      } else if (const auto count = detail::parse_int(text);
                 count && *count >= 0 && *count <= kMostPerLane) {
        per_lane = static_cast<int>(*count);
      } else {
        detail::rules::refuse_setting(kStepProcessesEnv, kRule, operation);
      }
    }
  }
  host::set_step_processes(per_lane);
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_client::glue
