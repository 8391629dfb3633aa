#!/usr/bin/env bash
# The browser of the auth end-to-end suite: follows the authorization page's redirects to the host's receiver.
exec node "$(dirname "$0")/../peer/browser.js" "$1"
