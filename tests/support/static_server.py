"""lighttpd serving a folder of static files on 127.0.0.1, as Debian's
stock lighttpd serves its site: a package repository, a signature store."""

import subprocess
import time

import processes
import servers
import support


class StaticServer:
    """folder served at self.url until the block ends; its configuration
    and log in work. links_switch: links inside folder are switched to
    other folders while it serves."""

    def __init__(self, folder, work, name="static", links_switch=False):
        self.port = servers.free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        config = work / f"{name}-lighttpd.conf"
        text = (f'server.document-root = "{folder}"\n'
                f'server.bind = "127.0.0.1"\nserver.port = {self.port}\n'
                f'server.errorlog = "{work}/{name}-error.log"\n')
        if links_switch:
            # lighttpd's stat cache (inotify, by default) watches the
            # folders a path led to, which a switched link leaves as they
            # were: it would go on serving the files it reached before.
            text += 'server.stat-cache-engine = "disable"\n'
        config.write_text(text)
        self.argv = ["lighttpd", "-D", "-f", str(config)]

    def __enter__(self):
        self.process = subprocess.Popen(self.argv, start_new_session=True,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 15
        while not servers.port_accepts("127.0.0.1", self.port):
            if self.process.poll() is not None or time.monotonic() > deadline:
                processes.stop(self.process)
                raise support.NotSetUp(f"lighttpd did not serve {self.argv[-1]}")
            time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        processes.stop(self.process)
