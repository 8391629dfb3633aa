// The page's only way to reach the host: commands, channels, events and raw-body calls.
// Installed before the page's own scripts; see docs/bridge.md.
(function () {
  'use strict';
  if (window.__KESTRIN__) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestrin;
  // Bound now so that later page scripts cannot redirect the bridge.
  var post = handler ? handler.postMessage.bind(handler) : function () {
    return Promise.reject('the host bridge is not available');
  };
  var ackHandler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestrinAck;
  var acknowledge = ackHandler ? ackHandler.postMessage.bind(ackHandler) : null;
  var nativeFetch = window.fetch.bind(window);
  var channels = new Map();
  var listeners = new Map();
  var nextChannel = 1;
  var nextListener = 1;
  // Names this document to the host with every call; pushes meant for another document (one this document
  // replaced) are ignored.
  var doc = (function () {
    var bytes = new Uint8Array(16);
    window.crypto.getRandomValues(bytes);
    return Array.prototype.map.call(bytes, function (b) { return (b + 256).toString(16).slice(1); }).join('');
  })();

  function rethrowLater(error) {
    setTimeout(function () { throw error; });
  }

  // The call and its answer travel as JSON text: the web view then copies one string each way instead of
  // rebuilding the objects on the other side (channels become their wire form through toJSON).
  function invoke(command, args) {
    var message = JSON.stringify({ cmd: String(command), args: args === undefined ? {} : args, doc: doc });
    return post(message).then(function (reply) {
      if (typeof reply === 'string') reply = JSON.parse(reply);
      if (reply && reply.ok) return reply.result;
      throw reply ? reply.error : 'no reply from the host';
    });
  }

  function Channel(onmessage) {
    this.id = nextChannel++;
    this.onmessage = onmessage || null;
    channels.set(this.id, this);
  }
  Channel.prototype.toJSON = function () { return '__CHANNEL__:' + this.id; };
  Channel.prototype.close = function () { channels.delete(this.id); };

  function listen(event, callback) {
    var id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, callback);
    return Promise.resolve(function unlisten() {
      var set = listeners.get(event);
      if (set) set.delete(id);
    });
  }

  function decodeBase64(text) {
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text);
    var binary = atob(text);
    var bytes = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  // Called by the host with the document it means (null: whichever is shown), the push's sequence number and
  // a batch of [0, channel, json], [1, channel, base64] and [2, event, payload] items. Once the handlers have
  // run, the push is acknowledged, so the host sends each channel more only as fast as the page takes it; the
  // answer true tells the host that the acknowledgement is on its way.
  function deliver(target, sequence, batch) {
    if (target === null || target === doc) run(batch);
    if (!acknowledge) return false;
    acknowledge(sequence);
    return true;
  }

  function run(batch) {
    for (var i = 0; i < batch.length; i++) {
      var item = batch[i];
      if (item[0] === 2) {
        var set = listeners.get(item[1]);
        if (!set) continue;
        var event = { event: item[1], payload: item[2] };
        set.forEach(function (callback) {
          try { callback(event); } catch (error) { rethrowLater(error); }
        });
        continue;
      }
      var channel = channels.get(item[1]);
      if (!channel || typeof channel.onmessage !== 'function') continue;
      try {
        channel.onmessage(item[0] === 1 ? decodeBase64(item[2]) : item[2]);
      } catch (error) {
        rethrowLater(error);
      }
    }
  }

  // Raw-body calls travel as POSTs to the host's ipc scheme. Only the content type goes as a real header
  // (custom schemes get no cross-origin preflight); the other headers travel in the query string.
  function invokeRaw(command, headers, body) {
    // A Blob or File body is read into memory first: WebKitGTK hands a file-backed request body to the host
    // by crashing the application process.
    if (typeof Blob !== 'undefined' && body instanceof Blob) {
      return body.arrayBuffer().then(function (bytes) { return invokeRaw(command, headers, bytes); });
    }
    var query = [];
    var sent = {};
    Object.keys(headers || {}).forEach(function (name) {
      if (name.toLowerCase() === 'content-type') sent['content-type'] = headers[name];
      else query.push(encodeURIComponent(name.toLowerCase()) + '=' + encodeURIComponent(headers[name]));
    });
    var url = 'ipc://localhost/' + encodeURIComponent(command) + (query.length ? '?' + query.join('&') : '');
    return nativeFetch(url, { method: 'POST', headers: sent, body: body }).then(function (response) {
      var json = (response.headers.get('content-type') || '').indexOf('application/json') === 0;
      if (!response.ok) return response.json().then(function (error) { throw error; });
      if (json) return response.json();
      return response.arrayBuffer().then(function (buffer) { return new Uint8Array(buffer); });
    });
  }

  function upload(root, path, body) {
    return invokeRaw('local_fs_upload', {
      'x-kestrin-root': encodeURIComponent(root),
      'x-kestrin-path': encodeURIComponent(path),
      'content-type': 'application/octet-stream'
    }, body);
  }

  function download(root, path) {
    return invokeRaw('local_fs_download', { 'content-type': 'application/json' },
      JSON.stringify({ root: root, path: path }));
  }

  var api = {
    invoke: invoke,
    Channel: Channel,
    listen: listen,
    invokeRaw: invokeRaw,
    upload: upload,
    download: download
  };
  Object.defineProperty(api, '_deliver', { value: deliver });
  Object.defineProperty(window, '__KESTRIN__', {
    value: Object.freeze(api), configurable: false, writable: false
  });
})();
