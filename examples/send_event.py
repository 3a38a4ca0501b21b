import ctypes, os, sys
lib = ctypes.CDLL(os.path.join(os.environ["TAVO_INSTALL_DIR"], "libTAVO.so"))
rc = lib.TavoSendEvent(b".", b"", sys.argv[1].encode(), (sys.argv[2] if len(sys.argv) > 2 else "").encode("cp932"))
print(hex(rc & 0xFFFFFFFF))
sys.exit(0 if rc == 0 else 1)
