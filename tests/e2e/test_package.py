"""The Debian package as an administrator gets it: built by CPack from this build,
unpacked into a scratch root, its Depends checked against the packages installed
here, the installed binary run with the installed configuration, and the unit file
checked by systemd."""

import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

import conftest
from conftest import BIN, HERE
from forms import multipart

SOURCE = HERE.parent.parent
BUILD = Path(BIN).resolve().parent


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    """(path of the .deb, scratch root it is unpacked into); its control files are
    unpacked next to the root, in control/."""
    out = tmp_path_factory.mktemp("package")
    p = subprocess.run(["cpack", "-G", "DEB", "--config", str(BUILD / "CPackConfig.cmake"), "-B", str(out)],
                       capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stdout + p.stderr
    [deb] = out.glob("*.deb")
    root = out / "root"
    subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
    subprocess.run(["dpkg-deb", "-e", str(deb), str(out / "control")], check=True)
    return deb, root


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True, text=True,
                          check=True).stdout.strip()


def release():
    return subprocess.run([BIN, "-version"], capture_output=True, text=True, check=True).stdout.split()[1]


def owner_of(library):
    """The installed package that holds a shared library the loader resolved."""
    candidates = [library, os.path.realpath(library)]
    candidates += [c.removeprefix("/usr") for c in candidates if c.startswith("/usr/")]
    for c in candidates:
        p = subprocess.run(["dpkg-query", "-S", c], capture_output=True, text=True)
        if p.returncode == 0:
            return p.stdout.split(":")[0]
    raise AssertionError(f"no package holds {library}")


def test_control_names_the_release_its_conffile_and_the_user_it_creates(package):
    deb, root = package
    assert field(deb, "Package") == "bugdrop"
    assert field(deb, "Version") == release()
    assert field(deb, "Architecture") == subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                                                        text=True).stdout.strip()
    ctl = root.parent / "control"
    assert (ctl / "conffiles").read_text().split() == ["/etc/bugdrop/bugdrop.yaml"]
    assert os.access(ctl / "postinst", os.X_OK)
    assert re.search(r"adduser --system --group\b.*bugdrop", (ctl / "postinst").read_text(), re.S)
    for script in ("postinst", "postrm"):
        assert subprocess.run(["sh", "-n", str(ctl / script)]).returncode == 0, script

    sample = (SOURCE / "bugdrop.sample.yaml").read_bytes()
    assert (root / "etc/bugdrop/bugdrop.yaml").read_bytes() == sample
    assert (root / "usr/share/doc/bugdrop/bugdrop.sample.yaml").read_bytes() == sample
    assert (root / "usr/share/doc/bugdrop/README.md").read_bytes() == (SOURCE / "README.md").read_bytes()
    assert (root / "usr/share/doc/bugdrop/nginx/bugdrop.conf").read_bytes() == \
        (SOURCE / "contrib/nginx/bugdrop.conf").read_bytes()
    assert os.access(root / "usr/bin/bugdrop", os.X_OK)
    assert (root / "usr/lib/systemd/system/bugdrop.service").is_file()


def mount_namespaces():
    return os.geteuid() == 0 and subprocess.run(["unshare", "--mount", "true"]).returncode == 0


@pytest.mark.skipif(not mount_namespaces(), reason="needs root and mount namespaces")
def test_postinst_creates_the_system_user_and_guards_the_configuration_once(package, tmp_path):
    """postinst runs as dpkg would, on a copy of /etc mounted over /etc in a mount
    namespace of its own: the machine's users stay as they are."""
    _, root = package
    users = Path("/etc/passwd").read_bytes()
    etc = tmp_path / "etc"
    shutil.copytree("/etc", etc, symlinks=True)
    (etc / "bugdrop").mkdir(exist_ok=True)
    shutil.copy(root / "etc/bugdrop/bugdrop.yaml", etc / "bugdrop/bugdrop.yaml")
    postinst = root.parent / "control" / "postinst"
    script = f"""set -e
mount --bind {etc} /etc
mount -t tmpfs tmpfs /run
{postinst} configure ""
getent passwd bugdrop | cut -d: -f1,6,7
id -gn bugdrop
stat -c '%U:%G %a' /etc/bugdrop/bugdrop.yaml
chmod 600 /etc/bugdrop/bugdrop.yaml
{postinst} configure 0.1.0
stat -c '%U:%G %a' /etc/bugdrop/bugdrop.yaml
getent passwd bugdrop | wc -l
"""
    p = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script], capture_output=True,
                       text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    assert p.stdout.splitlines() == [
        "bugdrop:/var/lib/bugdrop:/usr/sbin/nologin",
        "bugdrop",
        "root:bugdrop 640",  # first installation: the service may read it, nobody else
        "root:bugdrop 600",  # an upgrade keeps what the administrator set
        "1",                 # and creates no second user
    ]
    assert Path("/etc/passwd").read_bytes() == users


def test_depends_cover_every_linked_library_and_are_installed_here(package):
    deb, root = package
    depends = {}
    for entry in field(deb, "Depends").split(","):
        m = re.fullmatch(r"\s*([a-z0-9.+-]+)(?:\s*\((>=|=|<=|>>|<<)\s*([^)]+)\))?\s*", entry)
        assert m, entry
        depends[m[1]] = (m[2], m[3])
    assert "adduser" in depends

    # Every library the binary names is resolved here and comes from a package in Depends.
    needed = re.findall(r"NEEDED\s+(\S+)", subprocess.run(["objdump", "-p", str(root / "usr/bin/bugdrop")],
                                                           capture_output=True, text=True, check=True).stdout)
    resolved = dict(re.findall(r"^\s*(\S+) => (\S+)", subprocess.run(
        ["ldd", str(root / "usr/bin/bugdrop")], capture_output=True, text=True, check=True).stdout, re.M))
    assert {"libssl.so.3", "libcurl.so.4", "libyaml-0.so.2", "libre2.so.9", "libz.so.1"} <= set(needed)
    for lib in needed:
        assert lib in resolved, f"{lib} not found by the loader"
        assert owner_of(resolved[lib]) in depends, lib

    # The README's list for those who copy the binary names them all.
    readme = (SOURCE / "README.md").read_text()
    listed = re.search(r"\n    apt-get install (lib[^\n]*\\\n[^\n]*)\n", readme.split("### Copying the binary")[1])[1]
    assert set(depends) - {"adduser"} <= set(listed.replace("\\", " ").split())

    for name, (op, version) in depends.items():
        status = subprocess.run(["dpkg-query", "-W", "-f", "${Status} ${Version}", name], capture_output=True,
                                text=True)
        assert status.stdout.startswith("install ok installed "), name
        if op:
            have = status.stdout.split()[-1]
            dpkg_op = {">=": "ge", "=": "eq", "<=": "le", ">>": "gt", "<<": "lt"}[op]
            assert subprocess.run(["dpkg", "--compare-versions", have, dpkg_op, version]).returncode == 0, \
                f"{name} {have} is not {op} {version}"


def test_installed_binary_serves_with_the_installed_configuration(package, start, monkeypatch):
    _, root = package
    installed = str(root / "usr/bin/bugdrop")
    p = subprocess.run([installed, "-version"], capture_output=True, text=True, timeout=10)
    assert p.returncode == 0 and p.stdout.startswith(f"bugdrop {release()} (")

    monkeypatch.setattr(conftest, "BIN", installed)
    svc = start((root / "etc/bugdrop/bugdrop.yaml").read_text())
    body, headers = multipart([("text", "from the package"), ("app", "pkg")], [("log", "run.log", b"line\n")])
    status, _, answer = svc.request("POST", "/api/submit", body, headers)
    assert (status, json.loads(answer)) == (200, {}), svc.stderr()
    [report] = svc.bugs.glob("*/*")
    assert sorted(f.name for f in report.iterdir()) == ["details.log.gz", "run.log.gz"]


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd is not installed")
def test_unit_file_verifies_and_keeps_its_hardening(package, tmp_path):
    _, root = package
    unit = (root / "usr/lib/systemd/system/bugdrop.service").read_text()
    service = dict(re.findall(r"^(\w+)=(.*)$", unit.split("\n[Service]\n")[1].split("\n[")[0], re.M))
    required = {
        "User": "bugdrop", "StateDirectory": "bugdrop", "WorkingDirectory": "/var/lib/bugdrop",
        "ExecStart": "/usr/bin/bugdrop -config /etc/bugdrop/bugdrop.yaml -listen localhost:9110",
        "Restart": "on-failure", "NoNewPrivileges": "yes", "ProtectSystem": "strict", "ProtectHome": "yes",
        "PrivateTmp": "yes", "PrivateDevices": "yes", "ReadWritePaths": "/var/lib/bugdrop",
        "CapabilityBoundingSet": "", "SystemCallFilter": "@system-service",
        "RestrictAddressFamilies": "AF_INET AF_INET6 AF_UNIX",
    }
    assert {k: service.get(k) for k in required} == required
    # verify checks that the command exists, so point it at the unpacked binary.
    local = tmp_path / "bugdrop.service"
    local.write_text(unit.replace("\nExecStart=/usr/bin/", f"\nExecStart={root}/usr/bin/"))
    p = subprocess.run(["systemd-analyze", "verify", str(local)], capture_output=True, text=True, timeout=60)
    # Unknown keys and bad values are only warnings: any output is a fault.
    assert (p.returncode, p.stdout + p.stderr) == (0, "")

    p = subprocess.run(["systemd-analyze", "security", "--offline=yes", str(local)], capture_output=True,
                       text=True, timeout=60)
    score = re.search(r"Overall exposure level for bugdrop.service: ([0-9.]+)", p.stdout)
    assert score, p.stdout + p.stderr
    # 1.5 as written; without the empty capability set or the system call filter it
    # is above 2.
    assert float(score[1]) <= 2.0, p.stdout


def test_make_install_names_its_prefix_and_keeps_an_edited_configuration(tmp_path):
    stage = tmp_path / "stage"

    def install():
        p = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", "/opt/bugdrop"], capture_output=True,
                           text=True, timeout=120, env={**os.environ, "DESTDIR": str(stage)})
        assert p.returncode == 0, p.stdout + p.stderr

    install()
    unit = (stage / "opt/bugdrop/lib/systemd/system/bugdrop.service").read_text()
    assert "\nExecStart=/opt/bugdrop/bin/bugdrop -config /etc/bugdrop/bugdrop.yaml " in unit
    assert os.access(stage / "opt/bugdrop/bin/bugdrop", os.X_OK)
    conf = stage / "etc/bugdrop/bugdrop.yaml"
    assert conf.read_bytes() == (SOURCE / "bugdrop.sample.yaml").read_bytes()
    conf.write_text("listings_auth_user: me\nlistings_auth_pass: secret\n")
    install()
    assert conf.read_text() == "listings_auth_user: me\nlistings_auth_pass: secret\n"


@pytest.mark.parametrize("args, config, listen", [
    ([], "bugdrop.sample.yaml", "localhost:9110"),
    (["PORT=9200"], "bugdrop.sample.yaml", "localhost:9200"),
    (["CONFIG=my.yaml", "LISTEN=0.0.0.0:9110"], "my.yaml", "0.0.0.0:9110"),
])
def test_make_run_builds_only_the_service_and_passes_its_settings(args, config, listen):
    p = subprocess.run(["make", "-n", "-C", str(SOURCE), "run", f"BUILD={BUILD}", *args], capture_output=True,
                       text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    # A first run installs what the build needs, not the test suite's browser and servers.
    assert "scripts/install-deps.sh --build\n" in p.stdout
    builds = [line for line in p.stdout.splitlines() if line.startswith("cmake --build")]
    assert len(builds) == 1 and re.fullmatch(rf"cmake --build {BUILD} -j \d+ --target bugdrop", builds[0])
    assert f"/bugdrop -config {SOURCE / config} -listen {listen}" in p.stdout
