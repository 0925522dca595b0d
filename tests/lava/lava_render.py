"""LAVA's own device rendering, outside a server: lava_server.files.File as the loader and
lava_scheduler_app.environment's sandboxed Jinja environment, from lava-server's package tree
(installed, root "/", or unpacked elsewhere); its packages' __init__ files, which set up Celery
and Django's apps, are not run."""

import importlib
import os
import sys
import types

import yaml


def _package(name, root):
    module = types.ModuleType(name)
    module.__path__ = [os.path.join(root, "usr", "lib", "python3", "dist-packages", name)]
    sys.modules[name] = module


def devices_environment(server_root, devices_dir, device_type_dirs):
    """The environment in which a lava-server renders device dictionaries: devices from
    devices_dir, device types from device_type_dirs and then lava-server's own."""
    from django.conf import settings

    if not settings.configured:
        settings.configure(
            DEVICES_PATH=devices_dir,
            HEALTH_CHECKS_PATH=devices_dir,
            DEVICE_TYPES_PATHS=list(device_type_dirs)
            + [os.path.join(server_root, "usr", "share", "lava-server", "device-types")])
    for name in ("lava_server", "lava_scheduler_app"):
        if name not in sys.modules:
            _package(name, server_root)
    environment = importlib.import_module("lava_scheduler_app.environment")
    return environment.devices()


def render_device(environment, name):
    """The device dictionary NAME rendered and read as YAML, checked by LAVA's device schema."""
    from lava_common.schemas import device as device_schema

    text = environment.get_template(f"{name}.jinja2").render()
    data = yaml.safe_load(text)
    device_schema.validate(data)
    return text, data
