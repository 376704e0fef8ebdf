/* The installed header compiled as C, and the Wv entry points called from C
   against the shared library: what a C program of a user does. */
#include <wirevane/Rijndael_alg_fst.h>

#include <stdio.h>
#include <string.h>

/* Count of failed checks; the exit status at the end of main is 0 only while this stays zero. */
static int failures;

/* Reports a failed check on stderr and counts it without stopping, so every later check still runs
   and all failures of one run are listed. */
static void check(int ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "FAIL: %s\n", what);
        ++failures;
    }
}

int main(void)
{
    unsigned char *bytes = NULL;
    char *text = NULL;
    unsigned int length = 0;
    char error[160];

    check(WvHexToBytes("0a0B", &bytes, &length, error, sizeof error) == WV_OK, "0a0B decodes");
    /* bytes[2] reads one past the two decoded bytes, so this expects the decoder to leave a zero
       after the data. */
    check(length == 2 && bytes[0] == 0x0A && bytes[1] == 0x0B && bytes[2] == 0, "0a0B is 0A 0B and a zero");
    check(error[0] == '\0', "no message on success");
    /* length goes in by value as the 2 decoded bytes and comes back through the pointer as 4, the
       number of hex characters. */
    check(WvBytesToHex(bytes, length, &text, &length, error, sizeof error) == WV_OK, "bytes encode");
    check(length == 4 && strcmp(text, "0A0B") == 0, "0A 0B is 0A0B");
    WvFree(bytes);
    WvFree(text);

    /* Three hex digits cannot make whole bytes, so the odd length is refused and the codec's own
       text is copied into error. */
    check(WvHexToBytes("ABC", &bytes, &length, error, sizeof error) == WV_ERROR_HEX, "ABC is refused");
    /* bytes still held the pointer freed above, so finding NULL here shows the failing call
       cleared *out itself. */
    check(bytes == NULL && length == 0, "nothing handed out on an error");
    check(strcmp(error, "Invalid buffer size in [Hex2Bytes] iIdx: [3] uiLen [3] buffer [ABC]") == 0,
          "the codec's message");

    {
        /* Key, plaintext and expected ciphertext of the known-answer vector named in the check
           below. */
        static const unsigned char key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        static const unsigned char plain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
        static const unsigned char sealed[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                                 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
        /* 60 words is the size of the largest Rijndael key schedule, 4 x (14 + 1) for a 256-bit
           key; a 128-bit key fills 44 of them. */
        unsigned int rk[60];
        unsigned char block[16];
        /* A null error buffer with size 0 is passed to show no message buffer is required. */
        check(WvEncryptBuffer(key, 16, plain, 16, &bytes, &length, NULL, 0) == WV_OK, "encrypts");
        check(length == 16 && memcmp(bytes, sealed, 16) == 0, "FIPS-197 C.1");
        WvFree(bytes);
        /* A 128-bit key gives 10 rounds, and that return value is the round count handed to
           rijndaelEncrypt. */
        check(rijndaelKeySetupEnc(rk, key, 128) == 10, "key schedule from C");
        rijndaelEncrypt(rk, 10, plain, block);
        check(memcmp(block, sealed, 16) == 0, "block cipher from C");
    }
    {
        /* One of out and outLen null: whichever is given is still cleared, so
           a caller that frees *out frees nothing. */
        static const unsigned char key[16] = {0};
        static const unsigned char data[16] = {0};
        int call;
        /* call picks one of the four entry points; side 0 passes only out and side 1 passes only
           outLen. */
        for (call = 0; call < 4; ++call) {
            int side;
            for (side = 0; side < 2; ++side) {
                /* given points at the stack variable length, not at memory WvFree could release,
                   so the check below requires it to be set to NULL. */
                unsigned char *given = (unsigned char *)&length; /* garbage for the caller to free */
                unsigned char **out = side == 0 ? &given : NULL;
                unsigned int *outLen = side == 1 ? &length : NULL;
                int code;
                /* Set to 77 before each call so that reading 0 afterwards proves the call wrote
                   it. */
                length = 77;
                switch (call) {
                case 0: code = WvHexToBytes("0A", out, outLen, error, sizeof error); break;
                case 1: code = WvBytesToHex(data, 1, (char **)out, outLen, error, sizeof error); break;
                case 2: code = WvEncryptBuffer(key, 16, data, 16, out, outLen, error, sizeof error); break;
                default: code = WvDecryptBuffer(key, 16, data, 16, out, outLen, error, sizeof error); break;
                }
                check(code == WV_ERROR_ARGUMENT, "a null out or outLen is an argument error");
                check(side == 0 ? given == NULL : length == 0, "the pointer given is cleared");
                check(strcmp(error, "out and outLen must not be null") == 0, "the argument message");
            }
        }
    }
    /* WvFree is expected to accept NULL without effect. */
    WvFree(NULL);
    if (failures == 0)
        puts("tst_codec_c: all passed");
    return failures == 0 ? 0 : 1;
}
