"""UpdateDriver's port texts and closing messages, without a target (no --lg-env needed).

    /usr/bin/python3 -m pytest tests/labgrid/test_port_text.py
"""

import os
import sys

import pytest
import yaml

from labgrid import Target
from labgrid.driver.exception import ExecutionError
from labgrid.resource import NetworkSerialPort, RawSerialPort
from labgrid.util import proxy

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples", "labgrid"))
import updatedriver  # noqa: E402


def port_text_of(resource_class, **attributes):
    target = Target("board")
    resource_class(target, name=None, **attributes)
    return updatedriver.UpdateDriver(target, name=None).port_text()


@pytest.mark.parametrize("attributes, text", [
    ({"host": "127.0.0.1", "port": 3001}, "rfc2217://127.0.0.1:3001"),  # rfc2217 is the default
    ({"host": "lab-server", "port": 3002, "protocol": "raw"}, "socket://lab-server:3002"),
    ({"host": "[fd00::5]", "port": 3001, "protocol": "rfc2217"}, "rfc2217://[fd00::5]:3001"),
    ({"host": "[fd00::5]:4001", "port": 3001}, "rfc2217://[fd00::5]:4001"),  # a port in the host wins
    ({"host": "[fd00::5]", "port": 3002, "protocol": "raw"}, "socket://[fd00::5]:3002"),
])
def test_network_ports(attributes, text):
    assert port_text_of(NetworkSerialPort, **attributes) == text


def test_local_port_is_its_device_path():
    assert port_text_of(RawSerialPort, port="/dev/ttyUSB3") == "/dev/ttyUSB3"


def test_unknown_protocol_is_an_error():
    with pytest.raises(ExecutionError, match="neither rfc2217 nor raw"):
        port_text_of(NetworkSerialPort, host="127.0.0.1", port=3001, protocol="telnet")


def test_bare_ipv6_host_is_refused():
    # labgrid would read its last group as the port
    with pytest.raises(ExecutionError, match=r"in brackets: \[fd00::5\]"):
        port_text_of(NetworkSerialPort, host="fd00::5", port=3001)


def test_proxied_port_is_the_local_end_of_the_forward(monkeypatch):
    """With LG_PROXY (or an exporter's proxy_required), labgrid's proxy manager forwards the port
    through SSH; update is given the local end."""
    forwards = []

    def request_forward(via, host, port):
        forwards.append((via, host, port))
        return 40123

    monkeypatch.setattr(proxy.sshmanager, "request_forward", request_forward)
    monkeypatch.setattr(proxy.ProxyManager, "_force_proxy", "gateway")
    assert port_text_of(NetworkSerialPort, host="[fd00::5]", port=3001) == "rfc2217://localhost:40123"
    assert forwards == [("gateway", "fd00::5", 3001)]


@pytest.mark.parametrize("output, message", [
    ("banner\n\n\rTransferring.. 100% done.  \nTarget updated successfully.\nPress any key to continue . . . \n",
     "Target updated successfully."),
    ("Transferring.. - 33% done.\nError. Error code 7.\nPress any key to continue . . . \n", "Error. Error code 7."),
    ("\\\\.\\/dev/ttyUSB0 opened.\nLoader start failed.\r\nPress any key to continue . . . \n", "Loader start failed."),
    ("Transferring.. - 0% done.\nError: Upgrade image ends inside a record.\n\nPress any key to continue . . . \n",
     "Error: Upgrade image ends inside a record."),
    ("Error: Upgrade image is empty.\nPress any key to continue . . . \n", "Error: Upgrade image is empty."),
    ("update v1.0\n\n\\\\.\\COM1 opened.\n", "\\\\.\\COM1 opened."),  # stopped before its end
    ("", ""),
], ids=["success", "status", "loader", "inside a record", "empty", "stopped", "no output"])
def test_closing_message(output, message):
    assert updatedriver.closing_message(output) == message


EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "labgrid")


@pytest.mark.parametrize("env_file, text", [
    ("env-rfc2217.yaml", "rfc2217://127.0.0.1:3001"),
    ("env-raw.yaml", "socket://127.0.0.1:3002"),
    ("env-local.yaml", "/dev/ttyUSB0"),
    ("env-usb.yaml", None),  # no such adapter here: udev gives no device node
])
def test_example_environments(env_file, text, tmp_path):
    """Each example environment has the driver beside a console on the same resource."""
    from labgrid import Environment
    with open(os.path.join(EXAMPLES, env_file)) as f:
        config = yaml.safe_load(f)
    assert config.pop("imports") == ["updatedriver.py"]  # imported above already: labgrid registers once
    (tmp_path / env_file).write_text(yaml.safe_dump(config))
    target = Environment(str(tmp_path / env_file)).get_target()
    driver = target.get_driver("UpdateDriver", activate=False)
    assert target.get_driver("SerialDriver", activate=False).port is driver.port
    assert driver.image == "firmware"
    if text is None:
        with pytest.raises(ExecutionError, match="UpdateDriver: USBSerialPort has no device path"):
            driver.port_text()
    else:
        assert driver.port_text() == text
