"""UpdateDriver: a labgrid driver that flashes a board over its serial port with `update`.

Load it from the environment file (`imports: [updatedriver.py]`) and give the target a
UpdateDriver beside its console:

    drivers:
      SerialDriver: {}
      UpdateDriver:
        image: firmware        # a key of the `images:` section
        timeout: 120.0         # seconds for a whole run of update

`target.get_driver("UpdateDriver").load()` (or `.load(path)`) runs

    update IMAGE -COM PORT

where PORT is formed from the serial port resource the driver is bound to:

    NetworkSerialPort, protocol rfc2217   rfc2217://HOST:PORT
    NetworkSerialPort, protocol raw       socket://HOST:PORT
    RawSerialPort, USBSerialPort          the device path (/dev/ttyUSB0)

An IPv6 host is put in brackets, and a port that labgrid reaches through an SSH proxy (the
resource's `proxy_required`, or LG_PROXY) is the local end of the forward that labgrid's proxy
manager sets up.

While update runs, every other active driver on the same port (the SerialDriver) is
deactivated, and with it whatever is built on it (a ShellDriver, ...): a ser2net port serves
one client at a time, a local port is opened by update for exclusive use, and the board only
enters its loader once it sees the port closed. Afterwards, whether update succeeded, failed
or was stopped, only the drivers on the port itself are activated again. Those built on them
are left to the strategy or the test: a ShellDriver would log in at once, to a board that
still waits in its loader or has not been started again after the flash.

Standard input is the null device, so update's closing pause returns at once. Two errors,
both labgrid ExecutionErrors:
    UpdateFailed     update's exit status was not 0 (or it did not end in time); `msg` is
                     update's closing message ("Error. Error code 7.", ...), `stdout` its
                     whole output, which is also in the log
    ConsoleNotBack   update succeeded, but a driver on the port could not be activated again
A failed update whose console did not come back either raises UpdateFailed, with the
ConsoleNotBack as its cause.
"""

import logging
import os
import shutil
import signal
import subprocess

import attr

from labgrid.binding import BindingState
from labgrid.driver.common import Driver
from labgrid.driver.exception import ExecutionError
from labgrid.factory import target_factory
from labgrid.protocol import BootstrapProtocol
from labgrid.resource import NetworkSerialPort, SerialPort
from labgrid.step import step
from labgrid.util.proxy import proxymanager

# update's closing pause; it follows the closing message.
PAUSE_PROMPT = "Press any key to continue"


def closing_message(output):
    """The last non-empty line that update printed before its pause prompt, or ""."""
    end = output.rfind(PAUSE_PROMPT)
    if end >= 0:
        output = output[:end]
    for line in reversed(output.replace("\r", "\n").split("\n")):
        if line.strip():
            return line.strip()
    return ""


def driver_name(driver):
    """A driver as a message names it: its class, and its name when it has one."""
    name = type(driver).__name__
    return f"{name} {driver.name!r}" if driver.name else name


class UpdateFailed(ExecutionError):
    """update did not flash the board: msg is its closing message, stdout its output."""

    def __str__(self):
        return f"update failed: {self.msg}"


class ConsoleNotBack(ExecutionError):
    """update ran, but a driver on the port could not be activated again."""

    def __str__(self):
        return f"could not take the console back: {self.msg}"


def network_port_text(protocol, host, port):
    """The port text of a network serial server; an IPv6 address goes in brackets."""
    schemes = {"rfc2217": "rfc2217", "raw": "socket"}
    if protocol not in schemes:
        raise ExecutionError(f"UpdateDriver: protocol {protocol!r} of NetworkSerialPort is neither rfc2217 nor raw")
    if ":" in host and not host.startswith("["):
        host = f"[{host}]"
    return f"{schemes[protocol]}://{host}:{port}"


@target_factory.reg_driver
@attr.s(eq=False)
class UpdateDriver(Driver, BootstrapProtocol):
    bindings = {"port": {"SerialPort", "NetworkSerialPort"}}

    image = attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(str)))
    timeout = attr.ib(default=120.0, validator=attr.validators.instance_of(float))

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        self.logger = logging.getLogger(driver_name(self))

    def port_text(self):
        """What follows -COM for the bound resource."""
        if isinstance(self.port, NetworkSerialPort):
            if self.port.host.count(":") > 1 and not self.port.host.startswith("["):
                # labgrid reads the host as a URL's: a bare one would lose its last group as a port
                raise ExecutionError(f"UpdateDriver: write the IPv6 host {self.port.host} in brackets: "
                                     f"[{self.port.host}]")
            host, port = proxymanager.get_host_and_port(self.port)
            return network_port_text(self.port.protocol, host, port)
        if isinstance(self.port, SerialPort) and self.port.port:
            return self.port.port
        raise ExecutionError(f"UpdateDriver: {driver_name(self.port)} has no device path")

    def _tool(self):
        if self.target.env:
            tool = self.target.env.config.get_tool("update")
            if tool:
                return tool
        return shutil.which("update") or "update"

    def _image_path(self, filename):
        if filename is None and self.image is not None and self.target.env:
            filename = self.target.env.config.get_image_path(self.image)
        if filename is None:
            raise ExecutionError("UpdateDriver: no image given and no image key configured")
        return os.path.abspath(filename)

    def _release_port(self):
        """Deactivates the other active drivers on the port, and (labgrid does this itself) the
        drivers built on them; returns the drivers on the port, to be activated again."""
        released = [client for client in self.port.clients
                    if client is not self and client.state is BindingState.active]
        for client in released:
            above = self._active_users(client)
            self.target.deactivate(client)
            if above:
                self.logger.info("%s left inactive after the flash, for the strategy or the test",
                                 ", ".join(driver_name(d) for d in above))
        return released

    @staticmethod
    def _active_users(driver):
        """The active drivers built on driver, however far up."""
        found = []
        for client in driver.clients:
            if client.state is BindingState.active:
                found.append(client)
                found.extend(UpdateDriver._active_users(client))
        return found

    def _restore(self, released):
        failures = []
        for client in released:
            try:
                self.target.activate(client)
            except Exception as e:  # every one is tried; the failures are reported together
                failures.append(f"{driver_name(client)}: {e}")
        return failures

    def _run(self, command):
        """Runs update with stdin from the null device; (exit status or None on timeout, output)."""
        self.logger.info("running %s", " ".join(command))
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
        try:
            out, _ = process.communicate(timeout=self.timeout)
            status = process.returncode
        except subprocess.TimeoutExpired:
            # SIGTERM first: update lets go of the port before it ends.
            process.send_signal(signal.SIGTERM)
            try:
                out, _ = process.communicate(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                out, _ = process.communicate()
            status = None
        except BaseException:
            process.kill()
            process.wait()
            raise
        text = out.decode("utf-8", errors="replace")
        for line in text.replace("\r", "\n").split("\n"):
            if line.strip():
                self.logger.debug("update: %s", line)
        return status, text

    @Driver.check_active
    @step(args=["filename"])
    def load(self, filename=None):
        """Flashes the image (the configured one when filename is None); raises ExecutionError on failure."""
        command = [self._tool(), self._image_path(filename), "-COM", self.port_text()]
        released = self._release_port()
        try:
            status, output = self._run(command)
        finally:
            failures = self._restore(released)
        lines = [line for line in output.replace("\r", "\n").split("\n") if line.strip()]
        console = ConsoleNotBack("; ".join(failures)) if failures else None
        if status is None:
            raise UpdateFailed(f"update did not end within {self.timeout:g} s", stdout=lines) from console
        if status != 0:
            message = closing_message(output) or f"update ended with status {status} and no message"
            raise UpdateFailed(message, stdout=lines) from console
        self.logger.info("%s", closing_message(output))
        if console:
            raise console

    flash = load
