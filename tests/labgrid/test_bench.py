"""UpdateDriver against the simulated target, in an environment written by bench.py.

The options bench_simtarget and bench_received name the simulated target's program and the
file where it records the bytes of the record phase; the image `refused` has more records
than the target takes (it answers one of them with status 7).
"""

import subprocess

import pytest

from labgrid.binding import BindingState
from labgrid.driver.exception import ExecutionError


@pytest.fixture
def bench(target, env):
    console = target.get_driver("SerialDriver")
    updater = target.get_driver("UpdateDriver")
    power = target.get_driver("PowerProtocol")
    power.cycle()  # the target waits for the boot command, whatever the last test left
    yield console, updater, power, env.config


def console_answers(console, power, config):
    """The console is open and reaches the target: the boot command and its reply."""
    assert console.state is BindingState.active
    power.cycle()
    console.write(config.get_option("console_send").encode())
    console.expect(config.get_option("console_expect"), timeout=10)


def test_whole_update_byte_for_byte(bench):
    console, updater, power, config = bench
    updater.load()
    compare = subprocess.run(
        [config.get_option("bench_simtarget"), "--compare", config.get_image_path("firmware"),
         config.get_option("bench_received")], stdout=subprocess.PIPE, text=True)
    assert compare.returncode == 0, compare.stdout
    console_answers(console, power, config)


def test_refused_update_raises_and_gives_the_console_back(bench):
    console, updater, power, config = bench
    with pytest.raises(ExecutionError) as failure:
        updater.load(config.get_image_path("refused"))
    assert failure.value.msg == "Error. Error code 7."
    assert "Press any key to continue . . . " in failure.value.stdout
    console_answers(console, power, config)


def test_time_limit_stops_update_and_gives_the_console_back(bench):
    console, updater, power, config = bench
    saved = updater.timeout
    updater.timeout = 1.0  # within the hand-over's waits
    try:
        with pytest.raises(ExecutionError) as failure:
            updater.load()
    finally:
        updater.timeout = saved
    assert failure.value.msg == "update did not end within 1 s"
    console_answers(console, power, config)
