// The interop kernel: every host mechanism the library needs, each in exactly one place.
#pragma once

#include "host/calls.hpp"
#include "host/classes.hpp"
#include "host/coro.hpp"
#include "host/errors.hpp"
#include "host/fork.hpp"
#include "host/function.hpp"
#include "host/logging.hpp"
#include "host/loop_state.hpp"
#include "host/module_tree.hpp"
#include "host/own_tasks.hpp"
#include "host/semantics.hpp"
#include "host/shared_start.hpp"
#include "host/step_processes.hpp"
#include "host/text.hpp"
#include "host/threads.hpp"
#include "host/workers.hpp"
