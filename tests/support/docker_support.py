"""What the Docker tests share: the README's docker run, and compose.yaml,
on the host's network bound to loopback."""

import re

from image_support import ROOT, substitute

COMPOSE = ROOT / "compose.yaml"


def docker_run_argv(command, port, extra=()):
    """The README's docker run, as written, but on the host's network bound
    to 127.0.0.1 and port."""
    publish = re.search(r" -p 127\.0\.0\.1:\d+:\d+ ", command)
    if publish is None:
        raise RuntimeError(f"the README's docker run publishes no loopback port: {command}")
    host = (f" --network host -e WORKBOOK_BIND=127.0.0.1 -e WORKBOOK_PORT={port} "
            + "".join(f"{option} " for option in extra))
    return command.replace(publish[0], host)


def host_network_compose(port):
    """compose.yaml on the host's network bound to 127.0.0.1 and port, in
    place of its published port."""
    text = COMPOSE.read_text()
    ports = re.search(r"    ports:\n      - \"127\.0\.0\.1:\d+:\d+\"\n", text)
    return substitute(text, ports[0] if ports else "    ports:\n",
                      f"    network_mode: host\n    environment:\n"
                      f"      WORKBOOK_BIND: 127.0.0.1\n      WORKBOOK_PORT: \"{port}\"\n",
                      COMPOSE.name)
