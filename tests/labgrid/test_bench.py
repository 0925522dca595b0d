"""UpdateDriver against the simulated target, in an environment written by bench.py.

The options bench_simtarget and bench_received name the simulated target's program and the
file where it records the bytes of the record phase; the image `refused` has more records
than the target takes (it answers one of them with status 7).
"""

import subprocess
import sys
import time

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


def errors(updater):
    """The driver's two errors, from the module that labgrid loaded it from (--driver)."""
    module = sys.modules[type(updater).__module__]
    return module.UpdateFailed, module.ConsoleNotBack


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
    assert isinstance(failure.value, errors(updater)[0]) and failure.value.__cause__ is None
    assert str(failure.value) == "update failed: Error. Error code 7."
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


def test_shell_is_left_to_the_test_until_the_board_is_started(bench, target):
    """A ShellDriver active on the console: after the flash the board waits in its loader until
    it is power-cycled, so the driver brings back the console alone; the shell logs in once the
    test has started the board."""
    console, updater, power, config = bench
    shell = target.get_driver("ShellDriver", activate=False)
    logins = []

    def login():
        # The simulated board has no shell: its firmware's answer to the boot command stands for
        # the login prompt. A board still in its loader does not answer, as a real one would not.
        logins.append(time.monotonic())
        console.write(config.get_option("console_send").encode())
        console.expect(config.get_option("console_expect"), timeout=shell.login_timeout)

    shell._await_login = login
    shell._inject_run = lambda: None
    shell._run = lambda cmd, **kwargs: ([], [], 0)
    target.activate(shell)
    power.cycle()  # the firmware waits for the boot command again

    updater.load()

    assert len(logins) == 1
    assert shell.state is BindingState.bound
    assert console.state is BindingState.active
    power.cycle()
    target.activate(shell)
    assert len(logins) == 2 and shell.state is BindingState.active


def test_console_that_does_not_come_back_is_an_error_of_its_own(bench, target, monkeypatch):
    console, updater, power, config = bench
    UpdateFailed, ConsoleNotBack = errors(updater)
    opened = console.on_activate

    def refuse():
        raise OSError("the port went away")

    def reopen_then(on_activate):
        monkeypatch.setattr(console, "on_activate", opened)
        target.activate(console)
        monkeypatch.setattr(console, "on_activate", on_activate)

    monkeypatch.setattr(console, "on_activate", refuse)
    with pytest.raises(ConsoleNotBack) as failure:
        updater.load()
    assert str(failure.value) == "could not take the console back: SerialDriver: the port went away"
    assert console.state is BindingState.bound

    power.cycle()
    reopen_then(refuse)
    with pytest.raises(UpdateFailed) as failure:  # both: the update's error, the console's as its cause
        updater.load(config.get_image_path("refused"))
    assert failure.value.msg == "Error. Error code 7."
    assert isinstance(failure.value.__cause__, ConsoleNotBack)

    reopen_then(opened)
    console_answers(console, power, config)
