"""The codec's shared library driven from Python through ctypes, as a caller in
another language uses it: round trips, malformed text answered with the
codec's message instead of an abort, and every buffer released by WvFree.

Usage: python3 codec_ctypes.py path/to/libwirevane-codec.so
"""
import ctypes
import sys
import unittest

LIBRARY = None
WV_OK, WV_ERROR_HEX, WV_ERROR_MEMORY, WV_ERROR_ARGUMENT = 0, 1, 2, 3

# FIPS-197 Appendix C.1: AES-128.
FIPS_KEY = bytes(range(16))
FIPS_PLAIN = bytes.fromhex("00112233445566778899aabbccddeeff")
FIPS_CIPHER = bytes.fromhex("69c4e0d86a7b0430d8cdb78070b4c55a")


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                 "uordblks", "fordblks", "keepcost")]


def bound():
    lib = ctypes.CDLL(LIBRARY)
    out_bytes = ctypes.POINTER(ctypes.POINTER(ctypes.c_ubyte))
    out_text = ctypes.POINTER(ctypes.POINTER(ctypes.c_char))
    uint_p = ctypes.POINTER(ctypes.c_uint)
    lib.WvHexToBytes.argtypes = [ctypes.c_char_p, out_bytes, uint_p, ctypes.c_char_p, ctypes.c_uint]
    lib.WvBytesToHex.argtypes = [ctypes.c_char_p, ctypes.c_uint, out_text, uint_p, ctypes.c_char_p, ctypes.c_uint]
    for name in ("WvEncryptBuffer", "WvDecryptBuffer"):
        getattr(lib, name).argtypes = [ctypes.c_char_p, ctypes.c_uint, ctypes.c_char_p, ctypes.c_uint,
                                       out_bytes, uint_p, ctypes.c_char_p, ctypes.c_uint]
    for name in ("WvHexToBytes", "WvBytesToHex", "WvEncryptBuffer", "WvDecryptBuffer"):
        getattr(lib, name).restype = ctypes.c_int
    lib.WvFree.argtypes = [ctypes.c_void_p]
    lib.WvFree.restype = None
    return lib


class Codec:
    """Calls one Wv function and hands back (code, bytes, error text), freeing the buffer."""

    def __init__(self, lib, error_size=512):
        self.lib = lib
        self.error_size = error_size

    def call(self, name, *arguments, text_result=False):
        pointer = ctypes.POINTER(ctypes.c_char if text_result else ctypes.c_ubyte)()
        length = ctypes.c_uint(12345)
        error = ctypes.create_string_buffer(b"x" * (self.error_size - 1), self.error_size)
        code = getattr(self.lib, name)(*arguments, ctypes.byref(pointer), ctypes.byref(length),
                                       error, self.error_size)
        data = None
        if pointer:
            raw = ctypes.string_at(pointer, length.value + 1)
            assert raw[-1] == 0, "the result must be zero-terminated"
            data = raw[:-1]
            self.lib.WvFree(pointer)
        else:
            assert length.value == 0, "no buffer, so no length"
        return code, data, error.value.decode("latin-1")

    def hex_to_bytes(self, text):
        return self.call("WvHexToBytes", text)

    def bytes_to_hex(self, data):
        return self.call("WvBytesToHex", data, len(data), text_result=True)

    def encrypt(self, key, data):
        return self.call("WvEncryptBuffer", key, len(key), data, len(data))

    def decrypt(self, key, data):
        return self.call("WvDecryptBuffer", key, len(key), data, len(data))


class TestCodecFromPython(unittest.TestCase):
    def setUp(self):
        self.lib = bound()
        self.codec = Codec(self.lib)

    def test_round_trips(self):
        every_byte = bytes(range(256))
        code, text, error = self.codec.bytes_to_hex(every_byte)
        self.assertEqual((code, error), (WV_OK, ""))
        self.assertEqual(text, every_byte.hex().upper().encode())
        for hex_text in (text, text.lower(), b"0a0B", b""):
            with self.subTest(hex_text=hex_text[:16]):
                code, data, error = self.codec.hex_to_bytes(hex_text)
                self.assertEqual((code, error), (WV_OK, ""))
                self.assertEqual(data, bytes.fromhex(hex_text.decode()))

    def test_malformed_text_gives_the_message_and_no_abort(self):
        cases = {
            b"ABC": "Invalid buffer size in [Hex2Bytes] iIdx: [3] uiLen [3] buffer [ABC]",
            b"41G": "Invalid buffer size in [Hex2Bytes] iIdx: [3] uiLen [3] buffer [41G]",
            b"G1": "Invalid hex value [G : 1] in [Hex2Bytes] iIdx: [1] uiLen [2] buffer [G1]",
            b"4142 43": "Invalid hex value [  : 4] in [Hex2Bytes] iIdx: [5] uiLen [7] buffer [4142 43]",
            b"\xe91": "Invalid hex value [\xe9 : 1] in [Hex2Bytes] iIdx: [1] uiLen [2] buffer [\xe91]",
        }
        for text, message in cases.items():
            with self.subTest(text=text):
                self.assertEqual(self.codec.hex_to_bytes(text), (WV_ERROR_HEX, None, message))

    def test_message_is_cut_to_the_buffer_given(self):
        short = Codec(self.lib, error_size=8)
        self.assertEqual(short.hex_to_bytes(b"ABC"), (WV_ERROR_HEX, None, "Invalid"))
        # No room for a message at all: still the code, nothing written.
        pointer = ctypes.POINTER(ctypes.c_ubyte)()
        length = ctypes.c_uint()
        self.assertEqual(self.lib.WvHexToBytes(b"ABC", ctypes.byref(pointer), ctypes.byref(length), None, 0),
                         WV_ERROR_HEX)
        self.assertFalse(pointer)

    def test_null_arguments(self):
        code, data, error = self.codec.call("WvHexToBytes", None)
        self.assertEqual((code, data), (WV_ERROR_ARGUMENT, None))
        self.assertIn("text", error)
        code, _, _ = self.codec.call("WvBytesToHex", None, 3, text_result=True)
        self.assertEqual(code, WV_ERROR_ARGUMENT)
        self.assertEqual(self.codec.call("WvBytesToHex", None, 0, text_result=True), (WV_OK, b"", ""))
        self.assertEqual(self.lib.WvHexToBytes(b"00", None, None, None, 0), WV_ERROR_ARGUMENT)
        self.lib.WvFree(None)

    def test_cipher_against_fips_197(self):
        self.assertEqual(self.codec.encrypt(FIPS_KEY, FIPS_PLAIN), (WV_OK, FIPS_CIPHER, ""))
        self.assertEqual(self.codec.decrypt(FIPS_KEY, FIPS_CIPHER), (WV_OK, FIPS_PLAIN, ""))
        # 20 bytes: two blocks, the second filled up with zero bytes.
        code, sealed, _ = self.codec.encrypt(b"key", b"twenty bytes of data")
        self.assertEqual((code, len(sealed)), (WV_OK, 32))
        self.assertEqual(self.codec.decrypt(b"key", sealed), (WV_OK, b"twenty bytes of data" + bytes(12), ""))
        self.assertEqual(self.codec.encrypt(b"", b""), (WV_OK, b"", ""))

    def test_buffers_are_released(self):
        libc = ctypes.CDLL(None)
        libc.mallinfo2.restype = MallInfo2

        def in_use():
            info = libc.mallinfo2()
            return info.uordblks + info.hblkhd

        size = 1 << 20
        data = bytes(size)
        rounds = 32
        self.codec.bytes_to_hex(data)  # warm up
        before = in_use()
        for _ in range(rounds):
            self.assertEqual(self.codec.bytes_to_hex(data)[0], WV_OK)
            self.assertEqual(self.codec.encrypt(FIPS_KEY, data)[0], WV_OK)
            self.assertEqual(self.codec.hex_to_bytes(b"ZZ")[0], WV_ERROR_HEX)
        grown = in_use() - before
        self.assertLess(grown, size, "the Wv functions' buffers are not all released")

        # The same measure sees buffers that are kept: the check above can fail.
        kept = []
        for _ in range(4):
            pointer = ctypes.POINTER(ctypes.c_char)()
            length = ctypes.c_uint()
            self.assertEqual(self.lib.WvBytesToHex(data, size, ctypes.byref(pointer), ctypes.byref(length), None, 0),
                             WV_OK)
            kept.append(pointer)
        self.assertGreaterEqual(in_use() - before, 4 * 2 * size)
        for pointer in kept:
            self.lib.WvFree(pointer)


if __name__ == "__main__":
    LIBRARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
