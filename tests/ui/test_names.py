"""A dotted test host name over TLS for window tests: a test authority, the site's certificate, and a
private mount namespace whose /etc/hosts maps the name to 127.0.0.1 and whose trust store holds the
authority. Needs root (for the namespace); the caller skips (77) otherwise."""
import os
import subprocess
import sys
import tempfile


def sh(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_names(work, host):
    """The test's authority and `host`'s certificate (site.pem, site.key), a hosts file and a trust store with it."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    sh("openssl", "req", "-x509", *ec, "-keyout", f"{work}/ca.key", "-out", f"{work}/ca.pem", "-days", "2",
       "-subj", "/CN=Vorpane Test Authority", "-addext", "basicConstraints=critical,CA:TRUE",
       "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    sh("openssl", "req", *ec, "-keyout", f"{work}/site.key", "-out", f"{work}/site.csr", "-subj", f"/CN={host}")
    with open(f"{work}/site.ext", "w") as f:
        f.write(f"subjectAltName=DNS:{host}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    sh("openssl", "x509", "-req", "-in", f"{work}/site.csr", "-CA", f"{work}/ca.pem", "-CAkey", f"{work}/ca.key",
       "-CAcreateserial", "-out", f"{work}/site.pem", "-days", "2", "-extfile", f"{work}/site.ext")
    with open(f"{work}/hosts", "w") as f:
        f.write(open("/etc/hosts").read() + f"\n127.0.0.1 {host}\n")
    with open(f"{work}/trust.pem", "w") as f:
        f.write(open("/etc/ssl/certs/ca-certificates.crt").read() + "\n" + open(f"{work}/ca.pem").read())


def enter_namespace(marker, host):
    """Re-runs this script in a mount namespace of its own that knows `host`; inside, the folder
    holding the names (named by the environment variable `marker`)."""
    if os.environ.get(marker):
        return os.environ[marker]
    if os.geteuid() != 0:
        print("skipped: a private mount namespace needs root")
        sys.exit(77)
    work = tempfile.mkdtemp(prefix="vorpane-names-")
    make_names(work, host)
    script = ('mount --bind "$0/hosts" /etc/hosts && mount --bind "$0/trust.pem" /etc/ssl/certs/ca-certificates.crt'
              ' && exec "$@"')
    env = dict(os.environ, **{marker: work})
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, work,
                        sys.executable, os.path.abspath(sys.argv[0]), *sys.argv[1:]], env=env)
    sys.exit(r.returncode)
