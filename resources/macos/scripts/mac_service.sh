#!/bin/bash
# Placeholder of the macOS runtime script, which is installed as root and starts and stops
# sing-box there. Its real contents ship with the macOS build.
exit 1
