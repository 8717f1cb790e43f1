"""Importing the package loads the engine and the maker's core libraries, not the optional stacks:
the graph database driver, the SQL toolkit and spaCy load when something configured needs them."""

import subprocess
import sys

OPTIONAL = ("vorn_datastore", "neo4j", "sqlalchemy", "spacy", "vorn_misc")


def run(code: str) -> str:
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env={"MEM0_TELEMETRY": "False", "PATH": ""}, check=True)
    return done.stdout.strip()


def test_import_leaves_the_optional_stacks_unloaded():
    loaded = run("import sys, vorn_memory\n"
                 f"print(sorted(n for n in {OPTIONAL!r} if n in sys.modules))")
    assert loaded == "[]"


def test_the_graph_store_class_loads_when_first_read():
    out = run("import sys\n"
              "import vorn_memory.knowledge.builders.default_builder as b\n"
              "before = 'vorn_datastore.graph_data_store' in sys.modules\n"
              "cls = b.Neo4jGraphDataStore\n"
              "from vorn_datastore.graph_data_store import Neo4jGraphDataStore\n"
              "print(before, cls is Neo4jGraphDataStore, 'Neo4jGraphDataStore' in vars(b))\n"
              "try:\n"
              "    b.no_such_name\n"
              "except AttributeError as e:\n"
              "    print(e)\n")
    assert out.splitlines() == [
        "False True True",
        "module 'vorn_memory.knowledge.builders.default_builder' has no attribute 'no_such_name'"]


# Subsystems a manager without a knowledge graph or maintenance does not need at import: each is
# built the first time something imports it.
LAZY_TREES = ("vorn_memory.knowledge", "vorn_memory.dedupe", "vorn_memory.chat_history_manager",
              "vorn_memory.memory_maintenance",
              "vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_inference",
              "vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_inference_embedding",
              "vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_inference_embedding_normalizer",
              "vorn_memory.clients.mem0.sdk.mem0_sdk_patches",
              "vorn_memory.clients.mem0.sdk.mem0_sdk_elasticsearch")
# Built eagerly under a lazy tree: the root exports the lease error, so the maintenance package
# exists (its body is built on first read) and a plain level holds the lazily built store modules.
EAGER_UNDER = {"vorn_memory.memory_maintenance", "vorn_memory.memory_maintenance.errors",
               "vorn_memory.memory_maintenance.store"}


def in_tree(name: str) -> bool:
    return any(name == tree or name.startswith(tree + ".") for tree in LAZY_TREES)


def test_import_leaves_the_lazy_subsystems_unbuilt():
    out = run("import sys, vorn_memory\n"
              "print(sorted(n for n in sys.modules if n.startswith('vorn_memory.')))\n"
              "print(vorn_memory.memory_maintenance.__doc__)")
    built, doc = out.splitlines()
    early = [n for n in eval(built) if in_tree(n) and n not in EAGER_UNDER]
    assert early == []
    assert doc == "Scheduled maintenance of stored memories: retention and semantic deduplication."


# Each line imports one lazily built module first, in a fresh interpreter, the way a caller
# would, so builds that import other lazy modules (parents, siblings, modules that import back)
# run in every order a first import can start them.
FIRST_USE = {
    "import": "import vorn_memory.knowledge.models.schema as m; print(m.__name__)",
    "from": "from vorn_memory.knowledge.orchestration import MemoryKnowledgeOrchestrator as c; "
            "print(c.__module__)",
    "import_module": "import importlib; "
                     "m = importlib.import_module('vorn_memory.dedupe.semantic.job'); "
                     "print(m.SemanticMemoryDedupeJob.__module__)",
    "package body": "import vorn_memory, sys; "
                     "from vorn_memory.memory_maintenance import MemoryMaintenanceSettings as s; "
                     "print(s.__module__)",
    "engine adapter": "import vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_inference_embedding as m; "
                      "print(m.__name__)",
}


def test_lazy_modules_build_on_first_use_in_any_order():
    expected = {
        "import": "vorn_memory.knowledge.models.schema",
        "from": "vorn_memory.knowledge.orchestration.orchestrator",
        "import_module": "vorn_memory.dedupe.semantic.job",
        "package body": "vorn_memory.memory_maintenance.settings",
        "engine adapter": "vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_inference_embedding",
    }
    for case, code in FIRST_USE.items():
        assert run(code) == expected[case], case


def test_every_lazy_module_imports_and_keeps_its_published_shape():
    # The finder lists what is still to be built; after importing all of it nothing is left and
    # each package holds the names it publishes, with the annotations attached on build.
    out = run(f"LAZY_TREES = {LAZY_TREES!r}\n"
              "import importlib, inspect, sys, vorn_memory\n"
              "finder = next(f for f in sys.meta_path if hasattr(f, '_vorn_lazy_names'))\n"
              "names = finder._vorn_lazy_names()\n"
              "for n in names:\n"
              "    importlib.import_module(n)\n"
              "print(sorted(n for n in names if n in LAZY_TREES),\n"
              "      [n for n in names if n not in sys.modules])\n"
              "import vorn_memory.memory_maintenance as mm\n"
              "print(mm.__all__, all(hasattr(mm, n) for n in mm.__all__))\n"
              "job = sys.modules['vorn_memory.memory_maintenance.job'].MemoryMaintenanceJob\n"
              "print(inspect.signature(job.run).return_annotation)\n"
              "orch = sys.modules['vorn_memory.knowledge.orchestration.orchestrator']\n"
              "print(inspect.signature(orch.MemoryKnowledgeOrchestrator.__init__)"
              ".parameters['memory_client'].annotation)\n")
    assert out.splitlines() == [
        f"{sorted(LAZY_TREES)} []",
        "['MemoryMaintenanceJob', 'MemoryMaintenanceRunResult', 'MemoryMaintenanceSettings'] True",
        "vorn_memory.memory_maintenance.job.MemoryMaintenanceRunResult",
        "vorn_memory.clients.memory_client.BaseMemoryClient"]


def test_the_maintenance_package_body_builds_on_first_read_and_stays_patchable():
    # The package exists before its body (its errors module loads with the root): star-imports,
    # dir() and patching a published name by its dotted path all see the built body.
    out = run("import sys\n"
              "from unittest import mock\n"
              "import vorn_memory\n"
              "mm = sys.modules['vorn_memory.memory_maintenance']\n"
              "print('MemoryMaintenanceJob' in vars(mm), 'MemoryMaintenanceJob' in dir(mm))\n"
              "ns = {}\n"
              "exec('from vorn_memory.memory_maintenance import *', ns)\n"
              "print(sorted(n for n in ns if not n.startswith('_')))\n"
              "real = mm.MemoryMaintenanceSettings\n"
              "with mock.patch('vorn_memory.memory_maintenance.MemoryMaintenanceSettings') as p:\n"
              "    print(mm.MemoryMaintenanceSettings is p)\n"
              "print(mm.MemoryMaintenanceSettings is real, '__getattr__' in vars(mm))\n"
              "try:\n"
              "    mm.no_such_name\n"
              "except AttributeError as e:\n"
              "    print(e)\n")
    assert out.splitlines() == [
        "False True",
        "['MemoryMaintenanceJob', 'MemoryMaintenanceRunResult', 'MemoryMaintenanceSettings']",
        "True",
        "True False",
        "module 'vorn_memory.memory_maintenance' has no attribute 'no_such_name'"]


def test_threads_reading_the_maintenance_package_first_all_get_its_names():
    # One thread builds the body; the others wait for it rather than find the name missing.
    out = run("import sys, threading\n"
              "import vorn_memory\n"
              "mm = sys.modules['vorn_memory.memory_maintenance']\n"
              "barrier = threading.Barrier(8)\n"
              "seen = []\n"
              "def read():\n"
              "    barrier.wait()\n"
              "    try:\n"
              "        seen.append(mm.MemoryMaintenanceJob.__name__)\n"
              "    except AttributeError as e:\n"
              "        seen.append(str(e))\n"
              "threads = [threading.Thread(target=read) for _ in range(8)]\n"
              "for t in threads: t.start()\n"
              "for t in threads: t.join()\n"
              "print(sorted(set(seen)), len(seen))\n")
    assert out == "['MemoryMaintenanceJob'] 8"
