import os
import subprocess
import sys


def test_the_engine_sends_no_telemetry_in_a_test_session():
    import mem0.memory.telemetry as telemetry

    assert telemetry.MEM0_TELEMETRY is False
    assert telemetry.AnonymousTelemetry().posthog is None


def test_a_session_started_with_telemetry_on_turns_it_off():
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, MEM0_TELEMETRY="True")
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         f"{here}/test_telemetry_off.py::test_the_engine_sends_no_telemetry_in_a_test_session"],
        cwd=os.path.dirname(os.path.dirname(here)), env=env, capture_output=True, text=True,
        timeout=300,
    )
    assert run.returncode == 0, run.stdout[-2000:] + run.stderr[-2000:]
