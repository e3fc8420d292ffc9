# Test image: the public-domain astronaut portrait shipped in Debian's
# python3-skimage package. The .deb is downloaded into the cache and only the
# image is unpacked (the package is never installed). Pinned by the image's own
# SHA-256, so a newer package revision with the same picture still passes.
TEST_IMAGE_SHA=88431cd9653ccd539741b555fb0a46b61558b301d4110412b5bc28b5e3ea6cb5
TEST_IMAGE_DIR="$ORVANT_CACHE/test_images"
mkdir -p "$TEST_IMAGE_DIR" "$ORVANT_CACHE/debs"
if ! cached_ok "$TEST_IMAGE_DIR/astronaut.png" "$TEST_IMAGE_SHA"; then
  log "fetching the test portrait (python3-skimage)"
  rm -f "$ORVANT_CACHE"/debs/python3-skimage_*.deb
  # apt warns when its sandbox user cannot write into the cache; that is harmless.
  skimage_download() {
    (cd "$ORVANT_CACHE/debs" && apt-get download python3-skimage 2> >(grep -v unsandboxed >&2) >/dev/null)
  }
  # A machine whose package lists were cleaned needs them once more.
  skimage_download || { as_root apt-get update >/dev/null && skimage_download; } \
    || die "download of python3-skimage failed"
  tmp=$(mktemp -d)
  dpkg-deb --fsys-tarfile "$ORVANT_CACHE"/debs/python3-skimage_*.deb \
    | tar -x -C "$tmp" --wildcards '*/skimage/data/astronaut.png' \
    || { rm -rf "$tmp"; die "python3-skimage lacks astronaut.png"; }
  img=$(find "$tmp" -name astronaut.png -type f | head -n 1)
  [ -n "$img" ] || { rm -rf "$tmp"; die "python3-skimage lacks astronaut.png"; }
  verify_sha256 "$img" "$TEST_IMAGE_SHA"
  mv "$img" "$TEST_IMAGE_DIR/astronaut.png"
  rm -rf "$tmp"
fi
unset tmp img
