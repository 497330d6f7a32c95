// s3rver as a second, independent S3 peer: it checks every request's Signature V4 itself (403 on a
// mismatch). Usage: node s3rver_peer.js DIRECTORY PEM   (PEM: certificate and key of the endpoint)
// Prints the port it listens on (127.0.0.1), then serves until its standard input closes.
'use strict';
const fs = require('fs');
const path = require('path');
const modules = process.env.KV_S3RVER_MODULES || '/usr/local/lib/kestrelvane-test-peers/node_modules';
const S3rver = require(path.join(modules, '@20minutes/s3rver'));

const [directory, pem] = process.argv.slice(2);
const tls = fs.readFileSync(pem);
const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  directory,
  silent: true,
  key: tls,
  cert: tls,
  configureBuckets: [{ name: 'alpha' }],
});
server.run().then(({ port }) => {
  process.stdout.write(`${port}\n`);
  process.stdin.resume();
  process.stdin.on('end', () => server.close().then(() => process.exit(0)));
});
