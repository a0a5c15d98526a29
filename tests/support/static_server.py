"""lighttpd serving a folder of static files on 127.0.0.1, as Debian's
stock lighttpd serves its site: a package repository, a signature store."""

import subprocess
import time

import processes
import servers
import support


class StaticServer:
    """folder served at self.url until the block ends; its configuration
    and log in work."""

    def __init__(self, folder, work, name="static"):
        self.port = servers.free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        config = work / f"{name}-lighttpd.conf"
        config.write_text(f'server.document-root = "{folder}"\n'
                          f'server.bind = "127.0.0.1"\nserver.port = {self.port}\n'
                          f'server.errorlog = "{work}/{name}-error.log"\n')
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
