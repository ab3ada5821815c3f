// SPDX-License-Identifier: MIT
// The site's service worker: it keeps the site's files after the first visit, so that the page
// opens and converts with the network gone, and can be installed as an app (manifest.webmanifest).
// Every file is taken from the cache first; a new build is a new sw.js (its list and version
// below are written by service_worker.mjs from the built files), which the browser installs
// beside the old one and which replaces that one's cache once it takes over.
'use strict';
const SITE = [/* site files */];
const CACHE = 'velmar-' + '/* version */';

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(['./', ...SITE]))
    .then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(caches.keys()
    .then((keys) => Promise.all(keys.filter((k) => k.startsWith('velmar-') && k !== CACHE).map((k) => caches.delete(k))))
    .then(() => self.clients.claim()));
});

// The page's own files from the cache (a worker's query, "worker.js?store=opfs", names the same
// file); anything else, and what the cache lacks, from the network.
self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET' || new URL(request.url).origin !== self.location.origin) return;
  event.respondWith(caches.open(CACHE).then((cache) => cache.match(request, { ignoreSearch: true }))
    .then((kept) => (kept ? underRequestedUrl(kept, request) : fetch(request))));
});

// A worker's location is the URL of the response its script came in, and the kept one's is the
// file's, without the query the page gave the worker (its options): passed on as a response of
// no URL of its own, the file takes the one it was asked for.
function underRequestedUrl(kept, request) {
  if (kept.url === request.url) return kept;
  const { status, statusText, headers } = kept;
  return new Response(kept.body, { status, statusText, headers });
}
