# ONNX Runtime: the shared library from the npm package onnxruntime-node, the C
# API headers from Debian 13's libonnxruntime-dev (unpacked, never installed).
ORT_VERSION=1.31.1
ORT_TGZ_SHA=d7a3de2b1bba92614abc74af909cc0ba4f4dd5347735418794edeb58cfef2d22
ORT_LIB_SHA=f19a4da48c4c65e0cdccff82354482f657fa91a3455b66174195b94ca55b0e6f
ORT_DEB=libonnxruntime-dev_1.21.0+dfsg-1_amd64.deb
ORT_DEB_SHA=14f7d959d5deacbcf1504830d4189f91fc67382b399ed9ae9d3aa9c4050ced08
ORT_DIR="$ORVANT_CACHE/onnxruntime"

mkdir -p "$ORT_DIR/lib" "$ORT_DIR/include"
if ! cached_ok "$ORT_DIR/lib/libonnxruntime.so.1" "$ORT_LIB_SHA"; then
  npm_fetch "onnxruntime-node@$ORT_VERSION" "onnxruntime-node-$ORT_VERSION.tgz" "$ORT_TGZ_SHA"
  tmp=$(mktemp -d)
  tar xzf "$ORVANT_CACHE/npm/onnxruntime-node-$ORT_VERSION.tgz" -C "$tmp" \
      package/bin/napi-v6/linux/x64/libonnxruntime.so.1 || die "onnxruntime-node tarball lacks the library"
  verify_sha256 "$tmp/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$ORT_LIB_SHA"
  mv "$tmp/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$ORT_DIR/lib/"
  rm -rf "$tmp"
fi
ln -sf libonnxruntime.so.1 "$ORT_DIR/lib/libonnxruntime.so"

if [ ! -f "$ORT_DIR/include/onnxruntime_c_api.h" ]; then
  debdir="$ORVANT_CACHE/debs"
  if ! cached_ok "$debdir/$ORT_DEB" "$ORT_DEB_SHA"; then
    rm -f "$debdir/$ORT_DEB"
    apt_download_from trixie libonnxruntime-dev "$debdir"
    verify_sha256 "$debdir/$ORT_DEB" "$ORT_DEB_SHA"
  fi
  tmp=$(mktemp -d)
  dpkg -x "$debdir/$ORT_DEB" "$tmp"
  cp "$tmp"/usr/include/onnxruntime/*.h "$ORT_DIR/include/"
  rm -rf "$tmp"
fi
[ -f "$ORT_DIR/include/onnxruntime_c_api.h" ] || die "ONNX Runtime headers are missing"
