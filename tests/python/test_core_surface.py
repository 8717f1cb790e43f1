import importlib
import subprocess
import sys

import vorn_memory
import vorn_memory.prompts.prompts as prompts_module
import vorn_memory.utils

# The published order of the package root's public names.
PUBLIC_ORDER = [
    ("MemoryManager", "vorn_memory.memory_manager"),
    ("MemoryManagerConfig", "vorn_memory.builder.memory_manager"),
    ("Neo4jGraphStoreConfig", "vorn_memory.builder.memory_manager"),
    ("BaseMemoryClient", "vorn_memory.clients.memory_client"),
    ("Mem0Client", "vorn_memory.clients.mem0.http.mem0_client"),
    ("MemoryProviderType", "vorn_memory.enums"),
    ("BaseMemoryLMComponent", "vorn_memory.llm"),
    ("MemoryLMComponent", "vorn_memory.llm"),
    ("MemoryLLMRequest", "vorn_memory.llm"),
    ("MemoryLLMResponse", "vorn_memory.llm"),
    ("build_memory_client", "vorn_memory.builder.build_memory_client"),
    ("BaseMemoryError", "vorn_memory.errors"),
    ("BaseChatHistoryError", "vorn_memory.errors"),
    ("BaseMemoryProviderError", "vorn_memory.errors"),
    ("BaseMem0Error", "vorn_memory.errors"),
    ("MemoryConfigurationError", "vorn_memory.errors"),
    ("ChatHistoryConfigurationError", "vorn_memory.errors"),
    ("ChatHistoryInputError", "vorn_memory.errors"),
    ("MemoryInputError", "vorn_memory.errors"),
    ("MemoryOperationError", "vorn_memory.errors"),
    ("MemoryMaintenanceLeaseLostError", "vorn_memory.memory_maintenance.errors"),
    ("Mem0AuthError", "vorn_memory.errors"),
    ("Mem0TimeoutError", "vorn_memory.errors"),
    ("Mem0UnavailableError", "vorn_memory.errors"),
    ("Mem0RateLimitError", "vorn_memory.errors"),
    ("Mem0ResponseError", "vorn_memory.errors"),
    ("Mem0OperationError", "vorn_memory.errors"),
]
# The names this part of the library provides; the rest join as their modules land.
CORE_NAMES = {"BaseMemoryClient", "MemoryProviderType", "MemoryMaintenanceLeaseLostError"} | {
    name for name, module in PUBLIC_ORDER if module == "vorn_memory.errors"}


def test_public_names_in_order_and_identical_to_their_modules():
    exported = vorn_memory.__all__
    assert CORE_NAMES <= set(exported)
    assert exported == [name for name, _ in PUBLIC_ORDER if name in exported]
    modules = dict(PUBLIC_ORDER)
    for name in exported:
        module = sys.modules[modules[name]]
        assert getattr(vorn_memory, name) is getattr(module, name)


def test_names_that_stay_off_the_root():
    for name in ("RecoveryInfo", "MemoryManagerConfigBuilder", "build_from_env",
                 "default_instruction_prompt", "MemoryScope", "dedupe_chunks"):
        assert name not in vorn_memory.__all__
        assert not hasattr(vorn_memory, name)
    assert "library" in vorn_memory.__doc__ and "mem0" in vorn_memory.__doc__


def test_utils_package_offers_no_names():
    assert not hasattr(vorn_memory.utils, "__all__")
    importlib.import_module("vorn_memory.utils.memory_partition")  # reached by its own path
    public = {n for n in vars(vorn_memory.utils) if not n.startswith("_")}
    assert public <= {"memory_partition", "metadata", "retrieval"}  # only its submodules


def test_loading_the_root_leaves_chat_history_unloaded():
    code = ("import sys, vorn_memory, vorn_memory.errors, vorn_memory.clients.utils; "
            "print('vorn_memory.chat_history_manager' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


PROMPT_LINES = [
    "<ROLE>",
    "You are a memory extraction assistant.",
    "Your role is to capture only relevant and non-sensitive information that will help "
    "personalize responses for the user",
    "in future interactions.",
    "You must never save restricted, private, or sensitive data.",
    "You must never save any information about error messages.",
    "</ROLE>",
    "",
    "<EXCLUSIONS>",
    "Do NOT extract, store, or retain the following types of information, even if you're asked "
    "to:",
    "* Passwords, PINs, OTP codes, security question answers",
    "* Credit/debit card numbers, CVV, bank account details, personal financial data",
    "* Official identification numbers (ID card, driver's license, passport, tax ID, etc.)",
    "* Biometric data (fingerprints, facial data, voice, etc.)",
    "* Home addresses or precise locations (GPS coordinates, exact house/office details)",
    "* Phone numbers",
    "* API keys, secret tokens, Wi-Fi passwords",
    "* Birthday",
    '* Non-useful preferences / temporary states (e.g. "I\'m tired right now", "Feeling a bit '
    'anxious today")',
    "* Error messages of any kind (e.g., HTTP/network/database errors, invalid API Key, status "
    "codes,",
    "exception names, stack traces, etc.)",
    "</EXCLUSIONS>",
]


def test_default_instruction_prompt_exact_text():
    prompt = prompts_module.default_instruction_prompt
    assert prompt == "\n" + "\n".join(PROMPT_LINES) + "\n"
    assert len(prompt) == 1109 and prompt.isascii() and "\t" not in prompt
    assert prompt.split("\n") == ["", *PROMPT_LINES, ""]
    assert prompt[1:] != prompt and prompt[:-1] != prompt
    assert prompts_module.__doc__ == "Prompts for the memory system."
    assert not hasattr(vorn_memory, "default_instruction_prompt")
