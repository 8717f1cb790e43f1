// The offline deduplication pass: stored rows streamed partition by partition, each anchor's
// near-duplicates grouped by custom-metadata compatibility, each compatible group merged into
// one canonical memory, every outcome counted. Its plain rules are in job_rules.hpp.
#pragma once

#include "host/common.hpp"
#include "vorn_memory/dedupe/semantic/job_rules.hpp"

namespace vorn_memory::dedupe::semantic::job {

void bind(nb::module_& m);

}  // namespace vorn_memory::dedupe::semantic::job
