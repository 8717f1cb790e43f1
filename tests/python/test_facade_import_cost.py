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
