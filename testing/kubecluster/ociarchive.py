#!/usr/bin/env python3
"""Packs a root file system into a one-layer image archive.

    ociarchive.py ROOTFS NAME OUT [--entrypoint ARG]... [--cmd ARG]...

The archive holds both an OCI image layout (index.json; what
`ctr images import` reads) and a docker-save manifest (manifest.json; what
`docker load` reads), so one file serves the cluster's containerd and a
Docker engine. Entries carry fixed times and owners, so the same tree gives
the same bytes and a cache can key archives by what made them.
"""
import argparse
import gzip
import hashlib
import io
import json
import os
import stat
import sys
import tarfile


def add_tree(tar, root):
    """Adds every entry under root, sorted, as owned by root at time 0."""
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(dirnames) + sorted(filenames):
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            info = tar.gettarinfo(full, arcname=rel)
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            info.mtime = 0
            if info.isreg():
                with open(full, "rb") as f:
                    tar.addfile(info, f)
            else:
                tar.addfile(info)


def blob(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


def add_bytes(tar, name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = 0o644
    info.mtime = 0
    tar.addfile(info, io.BytesIO(data))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("rootfs")
    ap.add_argument("name", help="full image reference, like tavrin.test/busybox:1")
    ap.add_argument("out")
    ap.add_argument("--entrypoint", action="append", default=[])
    ap.add_argument("--cmd", action="append", default=[])
    args = ap.parse_args()
    if ":" not in args.name.rsplit("/", 1)[-1]:
        sys.exit("ociarchive: the image name needs a tag: " + args.name)

    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as t:
        add_tree(t, args.rootfs)
    layer_tar = raw.getvalue()
    layer_gz = gzip.compress(layer_tar, compresslevel=6, mtime=0)

    config = {
        "architecture": "amd64" if os.uname().machine == "x86_64" else "arm64",
        "os": "linux",
        "config": {"Env": ["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"]},
        "rootfs": {"type": "layers", "diff_ids": [blob(layer_tar)]},
    }
    if args.entrypoint:
        config["config"]["Entrypoint"] = args.entrypoint
    if args.cmd:
        config["config"]["Cmd"] = args.cmd
    config_bytes = json.dumps(config, sort_keys=True, separators=(",", ":")).encode()
    manifest = {
        "schemaVersion": 2,
        "mediaType": "application/vnd.oci.image.manifest.v1+json",
        "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                   "digest": blob(config_bytes), "size": len(config_bytes)},
        "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar+gzip",
                    "digest": blob(layer_gz), "size": len(layer_gz)}],
    }
    manifest_bytes = json.dumps(manifest, sort_keys=True, separators=(",", ":")).encode()
    index = {
        "schemaVersion": 2,
        "mediaType": "application/vnd.oci.image.index.v1+json",
        "manifests": [{
            "mediaType": "application/vnd.oci.image.manifest.v1+json",
            "digest": blob(manifest_bytes), "size": len(manifest_bytes),
            "annotations": {"io.containerd.image.name": args.name,
                            "org.opencontainers.image.ref.name": args.name.rsplit(":", 1)[1]},
        }],
    }

    def path(digest):
        return "blobs/sha256/" + digest.split(":", 1)[1]

    docker = [{"Config": path(blob(config_bytes)), "RepoTags": [args.name],
               "Layers": [path(blob(layer_gz))]}]
    tmp = args.out + ".tmp"
    with tarfile.open(tmp, mode="w", format=tarfile.GNU_FORMAT) as t:
        add_bytes(t, "oci-layout", b'{"imageLayoutVersion":"1.0.0"}')
        add_bytes(t, "index.json", json.dumps(index, sort_keys=True).encode())
        add_bytes(t, "manifest.json", json.dumps(docker, sort_keys=True).encode())
        for data in (layer_gz, config_bytes, manifest_bytes):
            add_bytes(t, path(blob(data)), data)
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
