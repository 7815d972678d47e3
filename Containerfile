# pelvane in a container: built on Debian 12, run on Debian 12 slim with only the runtime
# libraries and the CA certificates, as an unprivileged user, the cursor in a volume.
#
#   podman build -t pelvane .
#   podman run -d --env-file front-door.env -v pelvane-front-door:/var/lib/pelvane pelvane
#
# packaging/container/ holds a compose example; docs/operations.md covers running it. The base
# images can be replaced (--build-arg BUILD_IMAGE=... RUNTIME_IMAGE=...), for example by images
# imported from a debootstrap root where no registry is reachable (scripts/container-test.sh).
ARG BUILD_IMAGE=docker.io/library/debian:bookworm
ARG RUNTIME_IMAGE=docker.io/library/debian:bookworm-slim

FROM ${BUILD_IMAGE} AS build
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      build-essential cmake ninja-build pkg-config libcurl4-openssl-dev libssl-dev \
      ca-certificates \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY . .
# `git describe` of the source, for --version; the build context carries no .git.
ARG GIT_DESCRIBE=
RUN scripts/configure-release.sh /build -DPELVANE_BUILD_TOOLS=OFF \
      -DPELVANE_GIT_DESCRIBE="${GIT_DESCRIBE}" \
 && cmake --build /build --target pelvane \
 && strip --strip-unneeded -o /pelvane /build/plugins/pelvane/cmd/pelvane/pelvane

FROM ${RUNTIME_IMAGE}
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      libcurl4 ca-certificates \
 && rm -rf /var/lib/apt/lists/* \
 && groupadd --system --gid 10001 pelvane \
 && useradd --system --uid 10001 --gid pelvane --home-dir /nonexistent --no-create-home \
      --shell /usr/sbin/nologin pelvane \
 && install -d -o pelvane -g pelvane -m 0700 /var/lib/pelvane
COPY --from=build /pelvane /usr/bin/pelvane
COPY LICENSE /usr/share/doc/pelvane/LICENSE
ENV ZANTH_PLUGIN_STATE_DIR=/var/lib/pelvane
VOLUME /var/lib/pelvane
USER pelvane
# SIGTERM ends pelvane within moments: the poll in progress saves what it finished.
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/bin/pelvane"]
