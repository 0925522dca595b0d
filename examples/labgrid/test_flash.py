"""Flashes the board with update, starts it again and meets it on its console.

    pytest --lg-env env-rfc2217.yaml test_flash.py

The image is the environment's `firmware` (images:), the start is the power driver's cycle(),
and the console check is the options console_send (written as it is; YAML's "\\r\\n" escapes
give the line end) and console_expect (a regular expression).
"""

from labgrid.binding import BindingState


def test_flash_then_console(target, env):
    console = target.get_driver("SerialDriver")  # open from here on, as in any labgrid test

    target.get_driver("UpdateDriver").load()  # lets go of the console while update runs

    assert console.state is BindingState.active
    target.get_driver("PowerProtocol").cycle()
    send = env.config.get_option("console_send", "")
    if send:
        console.write(send.encode())
    console.expect(env.config.get_option("console_expect"), timeout=30)
