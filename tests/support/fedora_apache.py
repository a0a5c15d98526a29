"""Debian's apache2 laid out as Fedora's httpd, for the .rpm's tests: its
main file written from Fedora's defaults, in a scratch root's etc/httpd."""

import shutil
import subprocess

import servers
from package_support import bind_over

# What a default Fedora httpd loads that this test's Apache needs, from
# Fedora's conf.modules.d (00-base.conf and friends): the modules Debian's
# apache2 builds in (log_config, unixd) are left out.
FEDORA_MODULES = {
    "00-base.conf": ["alias", "allowmethods", "authn_core", "authz_core",
                     "authz_host", "dir"],
    "00-mpm.conf": ["mpm_event"],
}
# Fedora's 01-cgi.conf: mod_cgid under a threaded MPM, mod_cgi under prefork.
FEDORA_CGI = """<IfModule mpm_worker_module>
   LoadModule cgid_module modules/mod_cgid.so
</IfModule>
<IfModule mpm_event_module>
   LoadModule cgid_module modules/mod_cgid.so
</IfModule>
<IfModule mpm_prefork_module>
   LoadModule cgi_module modules/mod_cgi.so
</IfModule>
"""


class FedoraApache(servers.Server):
    """Debian's apache2 on a main file written from Fedora's defaults, with
    ServerRoot in the scratch root's etc/httpd, seen with the scratch root's
    /var/www in Debian's place. The files it writes there go when it ends."""

    def __init__(self, port, state, root, program):
        super().__init__("apache2", program, port, state)
        self.root = root
        httpd = root / "etc/httpd"
        self.made = [httpd / "conf.modules.d", httpd / "modules", httpd / "conf",
                     root / "var/www/html"]
        for name, modules in FEDORA_MODULES.items():
            (httpd / "conf.modules.d").mkdir(parents=True, exist_ok=True)
            (httpd / "conf.modules.d" / name).write_text("".join(
                f"LoadModule {m}_module modules/mod_{m}.so\n" for m in modules))
        (httpd / "conf.modules.d/01-cgi.conf").write_text(FEDORA_CGI)
        (httpd / "modules").symlink_to("/usr/lib/apache2/modules")
        (httpd / "conf").mkdir(exist_ok=True)
        (root / "var/www/html").mkdir(parents=True, exist_ok=True)
        self.main = main = httpd / "conf/httpd.conf"
        main.write_text(f"""\
ServerRoot "{httpd}"
Listen 127.0.0.1:{port}
Include conf.modules.d/*.conf
# Fedora's account is apache; Debian's is www-data.
User www-data
Group www-data
ServerAdmin root@localhost
ServerName 127.0.0.1
PidFile {state}/httpd.pid
DefaultRuntimeDir {state}
<Directory />
    AllowOverride none
    Require all denied
</Directory>
DocumentRoot "/var/www/html"
<Directory "/var/www">
    AllowOverride None
    Require all granted
</Directory>
<Directory "/var/www/html">
    Options Indexes FollowSymLinks
    AllowOverride None
    Require all granted
</Directory>
DirectoryIndex index.html
<Files ".ht*">
    Require all denied
</Files>
ErrorLog "{state}/error.log"
LogLevel warn
ScriptAlias /cgi-bin/ "/var/www/cgi-bin/"
<Directory "/var/www/cgi-bin">
    AllowOverride None
    Options None
    Require all granted
</Directory>
AddDefaultCharset UTF-8
EnableSendfile on
IncludeOptional conf.d/*.conf
""")
        self.argv = self.seeing_root(["apache2", "-DFOREGROUND", "-f", str(main)])

    def seeing_root(self, argv):
        """argv where the scratch root's /var/www is seen in its place."""
        return bind_over(((self.root / "var/www", "/var/www"),), argv)

    def config_test(self):
        """httpd's configuration test: its status and output."""
        result = subprocess.run(self.seeing_root(["apache2", "-t", "-f", str(self.main)]),
                                capture_output=True, text=True)
        return result.returncode, result.stdout + result.stderr

    def commands(self):
        return [(self.argv, None)]

    def __exit__(self, *exc):
        super().__exit__(*exc)
        for path in self.made:
            if path.is_symlink():
                path.unlink()
            else:
                shutil.rmtree(path, ignore_errors=True)
