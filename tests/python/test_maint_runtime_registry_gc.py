"""The scheduler registry under garbage collection: a finalizer that releases a scheduler while
the registry is busy on the same thread must not hang the process."""

import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent(
    """
    import gc

    from vorn_memory.memory_maintenance import scheduler as sch
    from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

    settings = MemoryMaintenanceSettings(retention_enabled=True)

    async def runner():
        return None

    class ReleasesOnCollection:
        # A manager's finalizer releases its scheduler.
        def __del__(self):
            sch.release_memory_maintenance_scheduler(scheduler_key="key-b")

    class CollectsWhenPrinted:
        # The registry prints incoming settings while it holds its lock.
        enabled = True

        def __str__(self):
            garbage = ReleasesOnCollection()
            garbage.cycle = garbage
            del garbage
            gc.collect()
            return "settings"

    sch.ensure_memory_maintenance_scheduler(scheduler_key="key-a", settings=settings, runner=runner)
    sch.ensure_memory_maintenance_scheduler(scheduler_key="key-b", settings=settings, runner=runner)
    sch.ensure_memory_maintenance_scheduler(
        scheduler_key="key-a", settings=CollectsWhenPrinted(), runner=runner)
    assert "key-b" not in sch._SCHEDULERS, "the deferred release ran once the lock was free"
    assert sch._SCHEDULERS["key-a"].ref_count == 2
    assert sch.ensure_memory_maintenance_scheduler(
        scheduler_key="key-c", settings=settings, runner=runner) is True
    print("registry-free")
    """
)


def test_a_release_from_a_finalizer_inside_the_registry_does_not_deadlock():
    done = subprocess.run(
        [sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=60,
        env={"MEM0_TELEMETRY": "False", "PATH": "/usr/bin:/bin"},
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip().endswith("registry-free")
