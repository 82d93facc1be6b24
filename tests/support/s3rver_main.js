'use strict';
// Starts s3rver (tests/node_modules) on 127.0.0.1 for the tests: silent,
// path-style only, with the test access key registered (s3rver refuses
// unknown access key ids but does not check Signature Version 4 itself; the
// signature-checking front in front of it does). Binds PORT (0: any free
// one) and prints "listening on 127.0.0.1:N".
//
// Two answers are brought in line with S3, since s3rver 3.7.1 gets them wrong:
// - AbortMultipartUpload (DELETE ?uploadId=) is missing: 405 instead of 204.
// - A ranged GET of a 0-byte object announces one byte and sends none (the
//   client hangs); S3 answers 416 InvalidRange.
// - A GET of an object weighs If-None-Match (one tag or a list, or "*") and,
//   without it, If-Modified-Since to the second, before the range, and a 304
//   carries the object's ETag and Last-Modified. s3rver checks the range
//   first, compares one tag only, dates to the millisecond, and sends
//   neither header with its 304.
// - "Range: bytes=-N" is the object's last N bytes; s3rver gives the first N.
// - "Range: bytes=0-0" is the first byte; s3rver takes an end of 0 for none.
//
// Usage: node s3rver_main.js PORT DIRECTORY ACCESS_KEY

const fs = require('fs');
const path = require('path');
const S3rver = require('s3rver');
const AWSAccount = require('s3rver/lib/models/account');

const [port, directory, accessKey] = process.argv.slice(2);
AWSAccount.DUMMY_ACCOUNT.createKeyPair(accessKey, 'unused-by-v4');

function errorXml(code, message) {
  return (
    '<?xml version="1.0" encoding="UTF-8"?>\n' +
    `<Error><Code>${code}</Code><Message>${message}</Message></Error>`
  );
}

const server = new S3rver({
  address: '127.0.0.1',
  port: Number(port),
  directory,
  silent: true,
  vhostBuckets: false,
});

async function abortMultipartUpload(ctx, next) {
  const match = /^\/([^/]+)\/.+/.exec(ctx.path);
  if (ctx.method !== 'DELETE' || !match || !('uploadId' in ctx.query)) return next();
  const uploadId = String(ctx.query.uploadId);
  // Upload ids are hex digests made by s3rver: nothing else may name a path.
  const uploadDir = /^[0-9a-f]+$/.test(uploadId)
    ? path.join(server.store.getResourcePath(match[1], undefined, 'uploads'), uploadId)
    : null;
  if (uploadDir && fs.existsSync(uploadDir)) {
    await fs.promises.rm(uploadDir, { recursive: true, force: true });
    ctx.status = 204;
    return undefined;
  }
  ctx.status = 404;
  ctx.type = 'application/xml';
  ctx.body = errorXml(
    'NoSuchUpload',
    'The specified upload does not exist. The upload ID may be invalid, ' +
      'or the upload may have been aborted or completed.',
  );
  return undefined;
}

async function emptyObjectRange(ctx, next) {
  await next();
  const range = ctx.response.get('Content-Range');
  if (ctx.status === 206 && /\/0$/.test(range)) {
    if (ctx.body && typeof ctx.body.destroy === 'function') ctx.body.destroy();
    ctx.status = 416;
    ctx.type = 'application/xml';
    ctx.body = errorXml('InvalidRange', 'The requested range is not satisfiable');
    ctx.set('Content-Range', 'bytes */0');
  }
}

async function objectGet(ctx, next) {
  const match = /^\/([^/]+)\/(.+)/.exec(ctx.path);
  const subresource = ['acl', 'tagging', 'uploadId', 'uploads'].some(name => name in ctx.query);
  const noneMatch = ctx.get('if-none-match');
  const since = ctx.get('if-modified-since');
  const suffix = /^bytes=-(\d+)$/.exec(ctx.get('range'));
  const firstByte = ctx.get('range') === 'bytes=0-0';
  if (ctx.method !== 'GET' || !match || subresource || !(noneMatch || since || suffix || firstByte)) {
    return next();
  }
  let metadata;
  try {
    metadata = await server.store.getMetadata(match[1], decodeURIComponent(match[2]));
  } catch (err) {
    return next(); // no such object: s3rver answers that
  }
  let current = false;
  if (noneMatch) {
    current =
      noneMatch.trim() === '*' || noneMatch.split(',').some(tag => tag.trim() === metadata.etag);
  } else if (since && !Number.isNaN(Date.parse(since))) {
    current = Date.parse(metadata['last-modified']) <= Date.parse(since);
  }
  if (current) {
    ctx.status = 304;
    ctx.set('ETag', metadata.etag);
    ctx.set('Last-Modified', metadata['last-modified']);
    return undefined;
  }
  delete ctx.req.headers['if-none-match'];
  delete ctx.req.headers['if-modified-since'];
  const size = Number(metadata['content-length']);
  if (suffix) ctx.req.headers.range = `bytes=${Math.max(0, size - Number(suffix[1]))}-`;
  if (firstByte && size > 0) {
    const file = await fs.promises.open(
      server.store.getResourcePath(match[1], decodeURIComponent(match[2]), 'object'),
      'r',
    );
    const byte = Buffer.alloc(1);
    try {
      await file.read(byte, 0, 1, 0);
    } finally {
      await file.close();
    }
    ctx.status = 206;
    ctx.set('ETag', metadata.etag);
    ctx.set('Last-Modified', metadata['last-modified']);
    ctx.set('Accept-Ranges', 'bytes');
    ctx.set('Content-Range', `bytes 0-0/${size}`);
    ctx.body = byte;
    return undefined;
  }
  return next();
}

// Koa composes its middleware when it starts listening: these run first.
server.middleware.unshift(abortMultipartUpload, emptyObjectRange, objectGet);

server
  .run()
  .then(({ address, port: bound }) => console.log('listening on %s:%d', address, bound))
  .catch(err => {
    console.error(err);
    process.exit(1);
  });
