// Known answers for every signed text and line of the session protocol. The expected values
// were computed apart from this code, with Python's hmac module, so a slip that the server
// and quill_send would share (a field order, a separator, a key) shows here. The e2e phone
// checks the same values in tests/e2e/test_wire_vectors.py.
#include "wire/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hex.h"
#include "wire/digest.h"

namespace qn {
namespace {

struct Vector {
  const char* what;
  std::string key;  // the phone's key text, as configured
  std::string id;
  std::string server_nonce;
  std::string client_nonce;
  std::string req, size, mtime, name_hex;
  std::string data;  // the file's bytes: size of them
  std::int64_t send_offset;
  // Expected, as 64 (the partial name 32) lowercase hex digits.
  std::string client_proof, server_proof, session_key, request, have, saved, data_digest;
  std::string partial_name;
  // Expected lines, each with its LF.
  std::string hello, nonce, auth, ok, send, file, has, have_line, saved_line;
};

std::string cut_repeat(const std::string& unit, std::size_t times, std::size_t len) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += unit;
  return s.substr(0, len);
}

// Made with this, from the rows' inputs:
//
//   import hashlib, hmac
//   H = lambda k, m: hmac.new(k, m, hashlib.sha256)
//   for key, pid, sn, cn, req, mtime, name, data in rows:
//       k, hs = key.encode(), f"{pid}|{sn}|{cn}".encode()
//       sk = H(k, b"session|" + hs).digest()
//       size, nh = str(len(data)), name.encode().hex()
//       client = H(k, b"client|" + hs).hexdigest()
//       server = H(k, b"server|" + hs).hexdigest()
//       request = H(sk, f"file|{req}|{size}|{mtime}|{nh}".encode()).hexdigest()
//       have = H(sk, f"have|{req}".encode()).hexdigest()
//       saved = H(sk, f"saved|{req}".encode()).hexdigest()
//       digest = H(sk, f"data|{req}|{size}|{mtime}|{nh}|".encode() + data).hexdigest()
//       partial = H(b"morvent", f"{size} {mtime} {nh}".encode()).hexdigest()[:32]
//
// with rows ("demo-key-not-secret", "demophone", "0123456789abcdef0123456789abcdef",
// "fedcba9876543210fedcba9876543210", "1", "1714397045", "IMG_1234.jpg",
// b"\xff\xd8\xff\xe0\x00\x10JFIF\x00"), ("Schlüssel-ключ-鍵", "pixel7a",
// "9f86d081884c7d659a2feaa0c55ad015", "a3bf4f1b2b0b822cd15d6c15b0f00a08", "42",
// "1700000000", "Grüße_日本.txt", "Grüße aus Köln\n".encode()) and
// (("long-key-" * 15)[:127], ("phone" + "0123456789" * 6)[:63], "0" * 32, "f" * 32,
// "18446744073709551615", "0", "a", b"").
const std::vector<Vector>& vectors() {
  static const std::vector<Vector> rows = {
      {
          "ascii key, a NUL in the data",
          "demo-key-not-secret",
          "demophone",
          "0123456789abcdef0123456789abcdef",
          "fedcba9876543210fedcba9876543210",
          "1",
          "11",
          "1714397045",
          "494d475f313233342e6a7067",  // IMG_1234.jpg
          std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11),
          4,
          "a1a4556dbe62a16ef1d8e1490e6f632ba1d3b0831a1a1877a87c233c85a63161",
          "85e41d31b49e33b8ae6f0b9e3794e47f95efc22fabbbfe2446e9e0c7e8a9671e",
          "00f18475d4dc912d3067067d1e05fe2002d6f4c578730af8b0f7426731efe98b",
          "186c43266824cf973a363c958927a530f6e937bd4e4eab4899178850100f4fbe",
          "92e693cdc0fe9d7a5fa9f84cedbd49fb2e173267ab1003e76476b60388994c11",
          "9ff6e377d77667debaf990fe30dc77c1b51369033b217e974fad4ac77e92a27a",
          "66f43066776d712b38cd502788712b16f884a88f69c504295301c1f157e1f943",
          "776243c0ef4c09730ea3e388fc735f3d",
          "HELLO demophone fedcba9876543210fedcba9876543210\n",
          "NONCE 0123456789abcdef0123456789abcdef\n",
          "AUTH a1a4556dbe62a16ef1d8e1490e6f632ba1d3b0831a1a1877a87c233c85a63161\n",
          "OK 85e41d31b49e33b8ae6f0b9e3794e47f95efc22fabbbfe2446e9e0c7e8a9671e\n",
          "SEND 4\n",
          "FILE 1 11 1714397045 494d475f313233342e6a7067 "
          "186c43266824cf973a363c958927a530f6e937bd4e4eab4899178850100f4fbe\n",
          "HAS 1 11 1714397045 494d475f313233342e6a7067 "
          "186c43266824cf973a363c958927a530f6e937bd4e4eab4899178850100f4fbe\n",
          "HAVE 92e693cdc0fe9d7a5fa9f84cedbd49fb2e173267ab1003e76476b60388994c11\n",
          "SAVED 9ff6e377d77667debaf990fe30dc77c1b51369033b217e974fad4ac77e92a27a\n",
      },
      {
          "utf-8 key and name",
          "Schlüssel-ключ-鍵",
          "pixel7a",
          "9f86d081884c7d659a2feaa0c55ad015",
          "a3bf4f1b2b0b822cd15d6c15b0f00a08",
          "42",
          "18",
          "1700000000",
          "4772c3bcc39f655fe697a5e69cac2e747874",  // Grüße_日本.txt
          "Grüße aus Köln\n",
          17,
          "bac118861d1529e0bba2ab2372f52e616096058fd09ed61e520e609470ee68c0",
          "395b7563d68edcd7c15e35008a74924b4391a1803cc3eb3173f4a6e2ebcba7d0",
          "6f2d2c2a4f260e4e2aa85ad8e51abeb9f8853bf99530e056e61de759c1fc2147",
          "377d1dfcef094b001934b2cc42ea28297c11e38bdf01113e0e30630a9f5b136c",
          "c4778057fb6988b0b2b35d20751574e352acc7c37398a83237483304f5b9af69",
          "a8c2834c78e8169268d6475256623b447a23c1664d0b1278ab77d8f5d6b56a05",
          "41882c400730e44c6489fc6561195c47d0e74089e841c0527fb053829c3b4eca",
          "6a24dc12b0f2d60b53227fd4c0776b6e",
          "HELLO pixel7a a3bf4f1b2b0b822cd15d6c15b0f00a08\n",
          "NONCE 9f86d081884c7d659a2feaa0c55ad015\n",
          "AUTH bac118861d1529e0bba2ab2372f52e616096058fd09ed61e520e609470ee68c0\n",
          "OK 395b7563d68edcd7c15e35008a74924b4391a1803cc3eb3173f4a6e2ebcba7d0\n",
          "SEND 17\n",
          "FILE 42 18 1700000000 4772c3bcc39f655fe697a5e69cac2e747874 "
          "377d1dfcef094b001934b2cc42ea28297c11e38bdf01113e0e30630a9f5b136c\n",
          "HAS 42 18 1700000000 4772c3bcc39f655fe697a5e69cac2e747874 "
          "377d1dfcef094b001934b2cc42ea28297c11e38bdf01113e0e30630a9f5b136c\n",
          "HAVE c4778057fb6988b0b2b35d20751574e352acc7c37398a83237483304f5b9af69\n",
          "SAVED a8c2834c78e8169268d6475256623b447a23c1664d0b1278ab77d8f5d6b56a05\n",
      },
      {
          // A key longer than the hash's 64-byte block is hashed before use.
          "longest key and id, an empty file",
          cut_repeat("long-key-", 15, kPhoneKeyMax),
          "phone0123456789012345678901234567890123456789012345678901234567",
          "00000000000000000000000000000000",
          "ffffffffffffffffffffffffffffffff",
          "18446744073709551615",
          "0",
          "0",
          "61",  // a
          "",
          0,
          "43568d33a5c3b8badb23476d21ba35fb232a6c4c4fcefb458684ac1171216eb2",
          "0be9b506ca378a89c001560b00f215980491fc15d84e04bd8fdff1cce8215e84",
          "8a5a47e7e3357be19a3c4b9767d482db81860ac8394f6bc7989564fc7b6bb2ac",
          "ef837fe5bdd2e839f2b1e35b4dcd7d11163769db9bb97940e5a58fce4c8d2362",
          "a3102b31c338555eb787dbae742c2b158ed405b0ce2f2ce841c40030d65a07ce",
          "dde57fbc74ca01cdb7b5f0a0df5e7c5f89efaf501ae6fd4ad0aab5eb3d80d68c",
          "ac32654321bfd73ece486fbc3c41b6f5f423c9bd0996d7629f91dcd1577271fe",
          "e669739f51aa0f6b49042d07b1df218d",
          "HELLO phone0123456789012345678901234567890123456789012345678901234567 "
          "ffffffffffffffffffffffffffffffff\n",
          "NONCE 00000000000000000000000000000000\n",
          "AUTH 43568d33a5c3b8badb23476d21ba35fb232a6c4c4fcefb458684ac1171216eb2\n",
          "OK 0be9b506ca378a89c001560b00f215980491fc15d84e04bd8fdff1cce8215e84\n",
          "SEND 0\n",
          "FILE 18446744073709551615 0 0 61 "
          "ef837fe5bdd2e839f2b1e35b4dcd7d11163769db9bb97940e5a58fce4c8d2362\n",
          "HAS 18446744073709551615 0 0 61 "
          "ef837fe5bdd2e839f2b1e35b4dcd7d11163769db9bb97940e5a58fce4c8d2362\n",
          "HAVE a3102b31c338555eb787dbae742c2b158ed405b0ce2f2ce841c40030d65a07ce\n",
          "SAVED dde57fbc74ca01cdb7b5f0a0df5e7c5f89efaf501ae6fd4ad0aab5eb3d80d68c\n",
      },
  };
  return rows;
}

std::string mac_hex(const std::string& key, std::string_view text) {
  return hmac_hex(key.data(), key.size(), text);
}

Digest session_key_of(const Vector& v) {
  SignedText t;
  Hmac mac(v.key.data(), v.key.size());
  mac.feed(t.session_key({v.id, v.server_nonce, v.client_nonce}));
  return mac.finish();
}

TEST(ProtocolVectors, TheRowsAreWhatTheyClaim) {
  for (const Vector& v : vectors()) {
    SCOPED_TRACE(v.what);
    EXPECT_EQ(v.size, std::to_string(v.data.size()));
    EXPECT_LE(v.id.size(), kPhoneIdMax);
    EXPECT_LE(v.key.size(), kPhoneKeyMax);
    EXPECT_EQ(v.server_nonce.size(), 2 * kNonceBytes);
    EXPECT_EQ(v.client_nonce.size(), 2 * kNonceBytes);
  }
  EXPECT_EQ(test::hex_of(vectors()[1].key), "5363686cc3bc7373656c2dd0bad0bbd18ed1872de98db5")
      << "the source is read as UTF-8";
}

TEST(ProtocolVectors, HandshakeProofsAndTheSessionKey) {
  for (const Vector& v : vectors()) {
    SCOPED_TRACE(v.what);
    const HandshakeValues hv{v.id, v.server_nonce, v.client_nonce};
    SignedText t;
    EXPECT_EQ(mac_hex(v.key, t.client_proof(hv)), v.client_proof);
    EXPECT_EQ(mac_hex(v.key, t.server_proof(hv)), v.server_proof);
    const Digest session = session_key_of(v);
    EXPECT_EQ(to_hex(session.data(), session.size()), v.session_key);
    // The server signs with the phone's key scheduled once, through KeyedDigest.
    KeyedDigest phone_key(v.key.data(), v.key.size());
    char hex[65];
    phone_key.hex(t.client_proof(hv), hex);
    EXPECT_EQ(std::string(hex), v.client_proof);
    phone_key.hex(t.server_proof(hv), hex);
    EXPECT_EQ(std::string(hex), v.server_proof);
    const Digest again = phone_key.digest(t.session_key(hv));
    EXPECT_EQ(to_hex(again.data(), again.size()), v.session_key);
  }
}

TEST(ProtocolVectors, SignaturesUnderTheSessionKey) {
  for (const Vector& v : vectors()) {
    SCOPED_TRACE(v.what);
    const Digest key = session_key_of(v);
    KeyedDigest session(key.data(), key.size());
    SignedText t;
    char hex[65];
    session.hex(t.request(v.req, v.size, v.mtime, v.name_hex), hex);
    EXPECT_EQ(std::string(hex), v.request);
    session.hex(t.have(v.req), hex);
    EXPECT_EQ(std::string(hex), v.have);
    session.hex(t.saved(v.req), hex);
    EXPECT_EQ(std::string(hex), v.saved);

    // The server feeds the data prefix, then the bytes as they arrive.
    Hmac data(key.data(), key.size());
    data.feed(t.data_prefix(v.req, v.size, v.mtime, v.name_hex));
    const std::size_t half = v.data.size() / 2;
    data.feed(v.data.data(), half);
    data.feed(v.data.data() + half, v.data.size() - half);
    const Digest d = data.finish();
    EXPECT_EQ(to_hex(d.data(), d.size()), v.data_digest);

    EXPECT_EQ(partial_name(v.size + " " + v.mtime + " " + v.name_hex), v.partial_name);
  }
}

TEST(ProtocolVectors, Lines) {
  for (const Vector& v : vectors()) {
    SCOPED_TRACE(v.what);
    EXPECT_EQ(hello_line(v.id, v.client_nonce), v.hello);
    EXPECT_EQ(nonce_line(v.server_nonce), v.nonce);
    EXPECT_EQ(auth_line(v.client_proof), v.auth);
    EXPECT_EQ(ok_line(v.server_proof), v.ok);
    EXPECT_EQ(send_line(v.send_offset), v.send);

    // Each signed line is signed in place at the end of what out holds already, as a
    // re-offer batches them: what came before must neither be signed nor be overwritten.
    const Digest key = session_key_of(v);
    KeyedDigest session(key.data(), key.size());
    std::string out = "earlier|lines\n";
    append_command_line(out, "FILE", session, v.req, v.size, v.mtime, v.name_hex);
    append_command_line(out, "HAS", session, v.req, v.size, v.mtime, v.name_hex);
    append_have_line(out, session, v.req);
    append_saved_line(out, session, v.req);
    EXPECT_EQ(out, "earlier|lines\n" + v.file + v.has + v.have_line + v.saved_line);
  }
}

}  // namespace
}  // namespace qn
