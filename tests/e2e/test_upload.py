"""Uploads end to end: transfer, resume, digest check, placement and the received list."""

import itertools
import os
import random
import shutil
import threading
import time

import pytest

from conftest import WINDOWS, os_error
from phone import (ERR_BUSY, ERR_CHECK, ERR_NAME, ERR_NO_FOLDER, ERR_NOT_SAVED, file_key,
                   mac_hex, name_hex, partial_name)

POOL = [(f"p{i:02d}", f"p{i:02d}", f"key-{i:02d}") for i in range(32)]
MTIME = 1714397045


@pytest.fixture(scope="module")
def srv(module_server_factory):
    return module_server_factory(phones=POOL)


_next_phone = itertools.cycle(name for name, _, _ in POOL)


@pytest.fixture
def ph(srv):
    """A phone of the module's server with no folder, list or partial files yet; the pool is
    reused round-robin, long after each phone's last session ended."""
    name = next(_next_phone)
    shutil.rmtree(srv.phone_dir(name), ignore_errors=True)
    srv.list_path(name).unlink(missing_ok=True)
    return name


def data_of(n, seed=0):
    return random.Random(seed * 7919 + n).randbytes(n)


def stored_files(srv, phone, sub=()):
    d = srv.phone_dir(phone).joinpath(*sub)
    return sorted(f for f in os.listdir(d) if f != ".partial")


def partial_files(srv, phone):
    d = srv.partial_dir(phone)
    return sorted(os.listdir(d)) if d.exists() else []


def _send_new_file(p, data, nhex, mtime=MTIME, digest_line=None):
    """Offers data the server holds nothing of ("SEND 0"), sends all of it and its digest
    line, or digest_line(req) instead when given; returns (request number, reply)."""
    req, first = p.offer(len(data), mtime, nhex)
    assert first == "SEND 0"
    p.send(data)
    p.send_line(p.data_digest(req, len(data), mtime, nhex, data) if digest_line is None
                else digest_line(req))
    return req, p.recv_line()


def test_first_upload_saves_file_mtime_and_list(srv, ph):
    data = data_of(900)
    nhex = name_hex("IMG_1234.jpg")
    mark = srv.mark()
    with srv.login(ph) as p:
        req, reply = _send_new_file(p, data, nhex)
        assert reply == p.saved_reply(req)
        # Within the session the file is now known, by HAS and by FILE.
        req, got = p.has(900, MTIME, nhex)
        assert got == p.have_reply(req)
    path = srv.phone_dir(ph) / "IMG_1234.jpg"
    assert path.read_bytes() == data
    assert int(os.stat(path).st_mtime) == MTIME
    assert srv.list_path(ph).read_bytes() == f"900 {MTIME} {nhex}\n".encode()
    assert partial_files(srv, ph) == []
    srv.wait_log(f"{ph}: saved {srv.host_file(ph, 'IMG_1234.jpg')} (900 bytes)", after=mark)
    with srv.login(ph) as p:
        req, got = p.offer(900, MTIME, nhex)
        assert got == p.have_reply(req)


def test_cut_upload_resumes_where_it_stopped(srv, ph):
    data = data_of(900, 1)
    nhex = name_hex("IMG_1234.jpg")
    mark = srv.mark()
    with srv.login(ph) as p:
        assert p.offer(900, MTIME, nhex)[1] == "SEND 0"
        p.send(data[:500])
    srv.wait_log(f"{ph}: IMG_1234.jpg interrupted at 500 of 900 bytes, will continue next time",
                 after=mark)
    assert partial_files(srv, ph) == [partial_name(900, MTIME, nhex)]
    assert (srv.partial_dir(ph) / partial_name(900, MTIME, nhex)).read_bytes() == data[:500]
    assert stored_files(srv, ph) == []
    with srv.login(ph) as p:
        req, first = p.offer(900, MTIME, nhex)
        assert first == "SEND 500"
        p.send(data[500:])  # only the missing 400 bytes travel
        p.send_line(p.data_digest(req, 900, MTIME, nhex, data))
        assert p.recv_line() == p.saved_reply(req)
    assert (srv.phone_dir(ph) / "IMG_1234.jpg").read_bytes() == data
    assert partial_files(srv, ph) == []


@pytest.mark.parametrize("planted,offset,outcome", [
    (lambda d: d[:300], 300, "saved"),
    (lambda d: d, 900, "saved"),              # complete: only the digest line follows
    (lambda d: b"", 0, "saved"),
    (lambda d: d + b"tail", 0, "saved"),      # larger than offered: received anew
    (lambda d: bytes(300), 300, "damaged"),   # held bytes differ from the phone's file
], ids=["prefix", "complete", "empty", "larger", "wrong-prefix"])
def test_resume_from_existing_partial_file(srv, ph, planted, offset, outcome):
    data = data_of(900, 2)
    nhex = name_hex("resume.bin")
    srv.partial_dir(ph).mkdir(parents=True)
    (srv.partial_dir(ph) / partial_name(900, MTIME, nhex)).write_bytes(planted(data))
    with srv.login(ph) as p:
        got_offset, reply, req = p.upload(data, nhex, MTIME)
        assert got_offset == offset
        if outcome == "saved":
            assert reply == p.saved_reply(req)
            assert (srv.phone_dir(ph) / "resume.bin").read_bytes() == data
        else:
            assert reply == ERR_CHECK
            assert stored_files(srv, ph) == []
        assert partial_files(srv, ph) == []


def test_zero_byte_file_with_mtime_zero(srv, ph):
    started = time.time()
    nhex = name_hex("empty.txt")
    with srv.login(ph) as p:
        req, reply = _send_new_file(p, b"", nhex, mtime=0)
        assert reply == p.saved_reply(req)
    path = srv.phone_dir(ph) / "empty.txt"
    assert path.read_bytes() == b""
    assert os.stat(path).st_mtime > started - 120  # keeps the time of its last write
    assert srv.list_path(ph).read_text() == f"0 0 {nhex}\n"


def _bad_digest(p, how, req, size, nhex, data):
    good = p.data_digest(req, size, MTIME, nhex, data)
    return {
        "changed-byte": p.data_digest(req, size, MTIME, nhex, b"\x00" + data[1:]),
        "upper-case": good.upper(),
        "leading-blank": " " + good,
        "other-request": p.data_digest(str(int(req) + 1), size, MTIME, nhex, data),
        "without-prefix": mac_hex(p.session_key, data),
        "127-chars": good + "0" * 63,
    }[how]


@pytest.mark.parametrize("how", ["changed-byte", "upper-case", "leading-blank",
                                 "other-request", "without-prefix", "127-chars"])
def test_wrong_digest_discards_the_partial_file(srv, ph, how):
    data = data_of(900, 3)
    nhex = name_hex("IMG_1234.jpg")
    mark = srv.mark()
    with srv.login(ph) as p:
        _, reply = _send_new_file(p, data, nhex,
                                  digest_line=lambda req: _bad_digest(p, how, req, 900, nhex, data))
        assert reply == ERR_CHECK
        assert partial_files(srv, ph) == []
        # Not listed: the next offer on the same connection starts again at 0.
        assert p.upload_saved(data, "IMG_1234.jpg", MTIME) == 0
    assert f"{ph}: IMG_1234.jpg arrived damaged or changed while sending, discarded" in \
        srv.since(mark)
    assert stored_files(srv, ph) == ["IMG_1234.jpg"]


def test_digest_line_with_crlf_is_accepted(srv, ph):
    data = data_of(900, 4)
    nhex = name_hex("crlf.bin")
    with srv.login(ph) as p:
        req, first = p.offer(900, MTIME, nhex)
        p.send(data)
        p.send(p.data_digest(req, 900, MTIME, nhex, data) + "\r\n")
        assert p.recv_line() == p.saved_reply(req)


def test_over_long_digest_line_interrupts_and_keeps_the_partial(srv, ph):
    data = data_of(900, 5)
    nhex = name_hex("IMG_1234.jpg")
    mark = srv.mark()
    with srv.login(ph) as p:
        req, first = p.offer(900, MTIME, nhex)
        p.send(data)
        p.send_line(p.data_digest(req, 900, MTIME, nhex, data) * 2)  # 128 characters
        assert p.closed_by_peer()
    srv.wait_log(f"{ph}: IMG_1234.jpg interrupted at 900 of 900 bytes, will continue next time",
                 after=mark)
    assert (srv.partial_dir(ph) / partial_name(900, MTIME, nhex)).read_bytes() == data
    with srv.login(ph) as p:
        req, first = p.offer(900, MTIME, nhex)
        assert first == "SEND 900"
        p.send_line(p.data_digest(req, 900, MTIME, nhex, data))
        assert p.recv_line() == p.saved_reply(req)
    assert (srv.phone_dir(ph) / "IMG_1234.jpg").read_bytes() == data


def test_same_file_on_two_connections_at_once(srv, ph):
    data = data_of(5000, 6)
    nhex = name_hex("IMG_1234.jpg")
    mark = srv.mark()
    with srv.login(ph) as a, srv.login(ph) as b:
        req, first = a.offer(5000, MTIME, nhex)
        assert first == "SEND 0"
        a.send(data[:1000])
        assert b.offer(5000, MTIME, nhex)[1] == ERR_BUSY
        assert b.has(5000, MTIME, nhex)[1] == "MISSING"  # b's session goes on
        a.send(data[1000:])
        a.send_line(a.data_digest(req, 5000, MTIME, nhex, data))
        assert a.recv_line() == a.saved_reply(req)
    assert f"{ph}: cannot write in {srv.host_file(ph, '.partial')} {os_error(32, 11)}" in \
        srv.since(mark)
    assert (srv.phone_dir(ph) / "IMG_1234.jpg").read_bytes() == data


OTHER = b"other content"
DIR = None


@pytest.mark.parametrize("name,upload,existing,stored,duplicate", [
    ("IMG_1234.jpg", b"photo", {}, "IMG_1234.jpg", False),
    ("IMG_1234.jpg", b"photo", {"IMG_1234.jpg": b"photo"}, "IMG_1234.jpg", True),
    ("IMG_1234.jpg", b"photo", {"IMG_1234.jpg": OTHER}, "IMG_1234 (2).jpg", False),
    ("IMG_1234.jpg", b"photo", {"IMG_1234.jpg": OTHER, "IMG_1234 (2).jpg": b"photo"},
     "IMG_1234 (2).jpg", True),
    ("IMG_1234.jpg", b"photo", {"IMG_1234.jpg": OTHER, "IMG_1234 (2).jpg": b"x"},
     "IMG_1234 (3).jpg", False),
    ("archive.tar.gz", b"tgz", {"archive.tar.gz": OTHER}, "archive.tar (2).gz", False),
    ("notes", b"text", {"notes": OTHER}, "notes (2)", False),
    ("IMG.jpg", b"photo", {"IMG.jpg": DIR}, "IMG (2).jpg", False),
    ("empty.txt", b"", {"empty.txt": b""}, "empty.txt", True),
    ("long.bin", b"abc", {"long.bin": b"abcdef"}, "long (2).bin", False),
    ("short.bin", b"abcdef", {"short.bin": b"abc"}, "short (2).bin", False),
    ("big.bin", data_of(200_000, 9), {"big.bin": data_of(200_000, 9)[:-1] + b"!"},
     "big (2).bin", False),
], ids=["free", "same-bytes", "other-bytes", "duplicate-of-2", "third", "two-dots", "no-dot",
        "folder-of-that-name", "both-empty", "existing-longer", "existing-shorter",
        "last-byte-differs"])
def test_placement_never_overwrites(srv, ph, name, upload, existing, stored, duplicate):
    folder = srv.phone_dir(ph)
    folder.mkdir(parents=True)
    for fname, content in existing.items():
        if content is DIR:
            (folder / fname).mkdir()
        else:
            (folder / fname).write_bytes(content)
            os.utime(folder / fname, (1_000_000_000, 1_000_000_000))
    mark = srv.mark()
    with srv.login(ph) as p:
        assert p.upload_saved(upload, name, MTIME) == 0
    assert stored_files(srv, ph) == sorted(set(existing) | {stored})
    assert (folder / stored).read_bytes() == upload
    for fname, content in existing.items():
        if content is not DIR:
            assert (folder / fname).read_bytes() == content
            assert int(os.stat(folder / fname).st_mtime) == 1_000_000_000
    if not duplicate:
        assert int(os.stat(folder / stored).st_mtime) == MTIME
    assert partial_files(srv, ph) == []
    assert srv.list_path(ph).read_text() == f"{len(upload)} {MTIME} {name_hex(name)}\n"
    if duplicate:
        # The file that stayed is named; nothing is logged as saved.
        srv.wait_log(f"{ph}: {name} is already stored as {srv.host_file(ph, stored)}, "
                     "not stored again", after=mark)
        assert not any(m.startswith(f"{ph}: saved ") for m in srv.since(mark))
    else:
        srv.wait_log(f"{ph}: saved {srv.host_file(ph, stored)} ({len(upload)} bytes)", after=mark)


@pytest.mark.parametrize("offered,cleaned", [
    ("a:b*c?.jpg", "a_b_c_.jpg"),
    ("a/b\\c.jpg", "a_b_c.jpg"),
    ("Photo\tA.jpg", "Photo_A.jpg"),
    ("x<y>z|\"q\".png", "x_y_z__q_.png"),
    (".hidden.png", "_hidden.png"),
    ("...", "___"),
    ("holiday. ", "holiday__"),
    (" leading.jpg", " leading.jpg"),
    ("über.jpg", "über.jpg"),
    ("😀 smile.png", "😀 smile.png"),
    ("CON", "_ON"),
    ("con.txt", "_on.txt"),
    ("Nul .jpg", "_ul .jpg"),
    ("COM1.jpg", "_OM1.jpg"),
    ("lpt9", "_pt9"),
    ("COM10.jpg", "COM10.jpg"),
    ("CONCERT.jpg", "CONCERT.jpg"),
    ("CON.", "CON_"),
    ("com1 ", "com1_"),
], ids=lambda v: v.encode("unicode_escape").decode())
def test_stored_under_the_cleaned_name(srv, ph, offered, cleaned):
    data = offered.encode() * 3
    mark = srv.mark()
    with srv.login(ph) as p:
        p.upload_saved(data, offered, MTIME)
    assert stored_files(srv, ph) == [cleaned]
    assert (srv.phone_dir(ph) / cleaned).read_bytes() == data
    srv.wait_log(f"{ph}: saved {srv.host_file(ph, cleaned)} ({len(data)} bytes)", after=mark)


def test_names_that_clean_alike_are_two_files(srv, ph):
    with srv.login(ph) as p:
        p.upload_saved(b"first", "a:b.jpg", MTIME)
        p.upload_saved(b"second", "a*b.jpg", MTIME)
        p.upload_saved(b"first", "a?b.jpg", MTIME)   # same bytes as a_b.jpg: a duplicate
    assert stored_files(srv, ph) == ["a_b (2).jpg", "a_b.jpg"]
    assert (srv.phone_dir(ph) / "a_b.jpg").read_bytes() == b"first"
    assert (srv.phone_dir(ph) / "a_b (2).jpg").read_bytes() == b"second"
    assert len(srv.list_path(ph).read_text().splitlines()) == 3


def test_bad_name_touches_nothing_on_disk(srv, ph):
    with srv.login(ph) as p:
        assert p.offer(3, MTIME, "c3")[1] == ERR_NAME
        assert p.upload_saved(b"abc", "ok.txt", MTIME) == 0
    assert stored_files(srv, ph) == ["ok.txt"]


def test_new_entry_mends_an_unterminated_last_line(srv, ph):
    srv.state.mkdir(exist_ok=True)
    srv.list_path(ph).write_bytes(b"5 5 61")  # edited by hand: no LF at the end
    nhex = name_hex("new.jpg")
    with srv.login(ph) as p:
        assert p.has(5, 5, "61")[1] == "MISSING"
        p.upload_saved(b"new", "new.jpg", MTIME)
    assert srv.list_path(ph).read_bytes() == f"5 5 61\n3 {MTIME} {nhex}\n".encode()
    with srv.login(ph) as p:
        for key in [(5, 5, "61"), (3, MTIME, nhex)]:
            req, got = p.has(*key)
            assert got == p.have_reply(req)


def test_all_numbered_names_taken(srv, ph):
    folder = srv.phone_dir(ph)
    folder.mkdir(parents=True)
    (folder / "notes").write_bytes(b"x")
    for n in range(2, 10000):
        (folder / f"notes ({n})").write_bytes(b"x")
    data = b"y"
    nhex = name_hex("notes")
    mark = srv.mark()
    # 9,999 names looked at and compared: under Wine on a busy machine that takes a while.
    with srv.login(ph, timeout=180.0) as p:
        assert p.upload(data, nhex, MTIME)[:2] == (0, ERR_NOT_SAVED)
        assert partial_files(srv, ph) == [partial_name(1, MTIME, nhex)]
    assert not (folder / "notes (10000)").exists()
    assert any(m.startswith(f"{ph}: could not save notes ") for m in srv.since(mark))
    assert not srv.list_path(ph).exists()
    # A name frees up: the kept partial file is complete, only the digest line travels.
    (folder / "notes (9999)").unlink()
    with srv.login(ph) as p:
        offset, reply, req = p.upload(data, nhex, MTIME)
        assert (offset, reply) == (1, p.saved_reply(req))
    assert (folder / "notes (9999)").read_bytes() == data


def test_no_folder_configured(server_factory):
    s = server_factory(phones=POOL[:1], folder=False)
    s.state.mkdir(exist_ok=True)
    listed = (7, MTIME, name_hex("old.jpg"))
    s.list_path("p00").write_text(file_key(*listed) + "\n")
    with s.login("p00") as p:
        assert p.offer(5, MTIME, name_hex("new.jpg"))[1] == ERR_NO_FOLDER
        req, got = p.offer(*listed)
        assert got == p.have_reply(req)
        assert p.has(5, MTIME, name_hex("new.jpg"))[1] == "MISSING"
    assert sorted(os.listdir(s.root)) == sorted(["quill_nest.cfg", "quill_nest.log", "state",
                                                 "stdout.txt"])


# 2024-04-30 23:30 UTC is already May in Berlin, with or without summer time.
MAY_IN_BERLIN = 1714519800


def test_month_folders_in_local_time(server_factory):
    s = server_factory(phones=POOL[:1], split_month="YES", env={"TZ": "Europe/Berlin"})
    with s.login("p00") as p:
        p.upload_saved(b"april", "IMG.jpg", MTIME)
        p.upload_saved(b"may", "IMG.jpg", MAY_IN_BERLIN)
        # An interrupted upload waits in the phone folder's partial directory.
        assert p.offer(10, MAY_IN_BERLIN, name_hex("later.jpg"))[1] == "SEND 0"
        p.send(b"12345")
    s.wait_log(lambda m: "interrupted at 5 of 10 bytes" in m)
    assert stored_files(s, "p00") == ["2024_04", "2024_05"]
    assert stored_files(s, "p00", ["2024_04"]) == ["IMG.jpg"]
    assert stored_files(s, "p00", ["2024_05"]) == ["IMG.jpg"]
    assert (s.phone_dir("p00") / "2024_05" / "IMG.jpg").read_bytes() == b"may"
    assert partial_files(s, "p00") == [partial_name(10, MAY_IN_BERLIN, name_hex("later.jpg"))]
    assert f"p00: saved {s.host_file('p00', '2024_05', 'IMG.jpg')} (3 bytes)" in s.messages()


def test_folders_removed_during_a_session_are_made_again(server_factory):
    s = server_factory(phones=POOL[:1], split_month="yes", env={"TZ": "Europe/Berlin"})
    with s.login("p00") as p:
        p.upload_saved(b"one", "a.jpg", MTIME)
        shutil.rmtree(s.phone_dir("p00") / "2024_04")  # the month folder alone
        p.upload_saved(b"two", "b.jpg", MTIME)
        shutil.rmtree(s.phone_dir("p00"))  # the phone folder with its partial directory
        p.upload_saved(b"three", "c.jpg", MTIME)
    assert stored_files(s, "p00") == ["2024_04"]
    assert stored_files(s, "p00", ["2024_04"]) == ["c.jpg"]
    assert (s.phone_dir("p00") / "2024_04" / "c.jpg").read_bytes() == b"three"
    assert partial_files(s, "p00") == []
    assert not [m for m in s.messages() if "could not save" in m or "cannot write" in m]


def test_lost_state_directory_still_saves(server_factory):
    s = server_factory(phones=POOL[:1])
    shutil.rmtree(s.state)
    mark = s.mark()
    nhex = name_hex("IMG.jpg")
    with s.login("p00") as p:
        p.upload_saved(b"photo", "IMG.jpg", MTIME)
        # Not even this session's own list learnt it: received again, then a duplicate.
        assert p.upload_saved(b"photo", "IMG.jpg", MTIME) == 0
    lines = s.since(mark)
    saved = f"p00: saved {s.host_file('p00', 'IMG.jpg')} (5 bytes)"
    failed = "p00: could not update the received list"
    assert lines.index(failed) < lines.index(saved)
    assert lines.count(failed) == 2
    with s.login("p00") as p:
        assert p.has(5, MTIME, nhex)[1] == "MISSING"
    assert stored_files(s, "p00") == ["IMG.jpg"]


def _sizes(count, seed):
    rng = random.Random(seed)
    fixed = [0, 1, 2, 262143, 262144, 262145, 8 * 1024 * 1024]
    rest = [int(rng.lognormvariate(9, 2.5)) % (8 * 1024 * 1024) for _ in range(count - len(fixed))]
    return fixed + rest


def test_two_hundred_files_then_all_known(srv, ph):
    files = [(f"f{i:03d}.dat", data_of(size, i), MTIME + i)
             for i, size in enumerate(_sizes(200, 42))]
    with srv.login(ph) as p:
        for name, data, mtime in files:
            assert p.upload_saved(data, name, mtime) == 0
    with srv.login(ph) as p:
        expected, lines = [], []
        for name, data, mtime in files:
            req, line = p.command("FILE", len(data), mtime, name_hex(name))
            expected.append(p.have_reply(req))
            lines.append(line)
        p.send(("\n".join(lines) + "\n").encode())
        assert [p.recv_line() for _ in files] == expected
    for name, data, _ in files:
        assert (srv.phone_dir(ph) / name).read_bytes() == data, name
    assert len(srv.list_path(ph).read_text().splitlines()) == 200


def test_sixteen_sessions_upload_at_once(server_factory):
    s = server_factory(phones=POOL[:1])
    barrier = threading.Barrier(16)
    errors = []
    plan = {i: [(f"s{i:02d}_{k}.bin", data_of(random.Random(i * 10 + k).randrange(1, 3 << 20),
                                                i * 10 + k)) for k in range(3)]
            for i in range(16)}
    # Two sessions race for one cleaned name with different bytes.
    plan[0].append(("clash:x.jpg", b"from session 0"))
    plan[1].append(("clash*x.jpg", b"from session 1"))

    def run(i):
        try:
            with s.login("p00") as p:
                barrier.wait(60)
                for name, data in plan[i]:
                    p.upload_saved(data, name, MTIME)
        except Exception as e:  # reported below with its session
            errors.append((i, repr(e)))
            barrier.abort()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    assert errors == []
    folder = s.phone_dir("p00")
    for i in range(16):
        for name, data in plan[i][:3]:
            assert (folder / name).read_bytes() == data, name
    clash = sorted([(folder / "clash_x.jpg").read_bytes(),
                    (folder / "clash_x (2).jpg").read_bytes()])
    assert clash == [b"from session 0", b"from session 1"]
    assert len(stored_files(s, "p00")) == 16 * 3 + 2
    # Every save leaves exactly one line, also when the platform's appends from threads of
    # one process are not atomic (as under Wine).
    assert len(s.list_path("p00").read_text().splitlines()) == 16 * 3 + 2
