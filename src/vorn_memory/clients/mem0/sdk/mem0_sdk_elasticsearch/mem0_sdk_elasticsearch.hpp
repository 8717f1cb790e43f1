// The engine's Elasticsearch vector store (`ElasticsearchDB`): the memory index, document writes
// and reads, engine filter trees as Elasticsearch queries, kNN search and listing, bulk deletes
// with exact acknowledgements and retrieval-time writes. The plain rules live in
// mem0_sdk_elasticsearch_filters and mem0_sdk_elasticsearch_bodies, the operations on host
// objects in mem0_sdk_elasticsearch_store; this file publishes them.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch {

void bind(nb::module_& m);

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch
