// The process's spaCy pipelines: each model loaded once and shared by every manager, guardrail and
// engine in the process. A pipeline is some 40 MB; each user loading its own made every manager
// cost that again.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::detail {

// spacy.load(model_name), once per process and model name. Callers that come while a load runs
// wait for it (the GIL released) and share its outcome: its pipeline, or its error raised to each
// of them. A failed load is not kept: the next caller tries again.
nb::object shared_spacy_pipeline(nb::handle model_name);

// Drops every kept pipeline; the next caller loads afresh. Loads that run finish for their callers.
void forget_spacy_pipelines();

// The engine's own spaCy loaders (a full pipeline for entities, a lemmatising one) answered from
// the shared pipelines: its lemmatising one becomes a view of the full pipeline with the parser
// and the entity recogniser skipped on each call, which is what loading it with those disabled
// gives.
// Done once, and only while the loaders are still the engine's own.
void share_spacy_pipelines_with_engine();

}  // namespace vorn_memory::detail
