// The signature as text: splitting the composer's field, the body sent, image paths and their inlining.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  IMAGE_PLACEHOLDER_URI, SIGNATURE_SEPARATOR, bodyWithSignature, collapseSignatureWhitespace, findSignatureImages,
  hasHtmlMarkup, inlineSignatureImages, normalizeLocalImagePath, signatureAsHtml, signatureTypedInField, splitBodyAndSignature,
} from '../../../frontend/js/compose/signature_text.js';

test('the separator is two line breaks, two hyphens and one line break', () => {
  assert.equal(SIGNATURE_SEPARATOR, '\n\n--\n');
});

test('the field splits at its last separator; the body sent keeps the body whole and adds the signature', () => {
  assert.deepEqual(splitBodyAndSignature('a\n\n--\nb\n\n--\nc'), { body: 'a\n\n--\nb', signature: 'c', hasSeparator: true });
  assert.deepEqual(splitBodyAndSignature('only body'), { body: 'only body', signature: '', hasSeparator: false });
  const cases = [
    // [field, signature, sent]
    ['  Hello,\nsee you  ', 'Anna\nCEO', '  Hello,\nsee you  \n\n--\nAnna\nCEO'],
    ['Hello', '', 'Hello'],
    ['Hello', '   ', 'Hello'],
    ['Hello\n\n--\nold one', 'Anna', 'Hello\n\n--\nAnna'],
    ['', 'Anna', '\n\n--\nAnna'],
  ];
  for (const [field, sig, sent] of cases) assert.equal(bodyWithSignature(field, sig), sent, JSON.stringify(field));
});

test('what the user leaves after the separator while editing is the signature; no separator, no signature', () => {
  assert.equal(signatureTypedInField('Body\n\n--\n  Anna K.  \n'), 'Anna K.');
  assert.equal(signatureTypedInField('Body\n\n--\n'), '');
  assert.equal(signatureTypedInField('Body\nAnna K.'), '');
  assert.equal(signatureTypedInField('Body\n\n--\nx\n\n--\nNew'), 'New');
});

test('local image paths: quotes and file URLs taken off, drive letters kept', () => {
  const cases = [
    ['  "/home/anna/logo.png" ', '/home/anna/logo.png'],
    ["'/tmp/a.png'", '/tmp/a.png'],
    ['file:///home/anna/My%20Logo.png', '/home/anna/My Logo.png'],
    ['FILE://home/x.png', '/home/x.png'],
    ['file:///C:/Users/Anna/logo.png', 'C:/Users/Anna/logo.png'],
    ['file:///tmp/100%zz.png', '/tmp/100%zz.png'],
    ['https://example.com/a.png', 'https://example.com/a.png'],
  ];
  for (const [src, path] of cases) assert.equal(normalizeLocalImagePath(src), path, src);
});

test('image tags: the quoted ones, or only when there are none, the unquoted ones', () => {
  assert.deepEqual(findSignatureImages('<img src=/a.png><img alt="x" src="/b c.png" width=3>').map((i) => i.src), ['"/b c.png"']);
  assert.deepEqual(findSignatureImages('<img src=/a.png><IMG width=2 src=/b.png>').map((i) => i.src), ['/a.png', '/b.png']);
  assert.deepEqual(findSignatureImages('<p>no image</p>'), []);
  assert.deepEqual(findSignatureImages('<img data-src="/x.png">'), []);
});

test('inlining: local paths read, remote and data sources kept, unreadable and relative ones shown as the placeholder', async () => {
  const read = [];
  const reader = async (path) => {
    read.push(path);
    if (path.endsWith('.tiff')) throw new Error('Nieobsługiwany format obrazu: tiff');
    return `data:image/png;base64,${Buffer.from(path).toString('base64')}`;
  };
  const uri = (p) => `data:image/png;base64,${Buffer.from(p).toString('base64')}`;
  const sig = [
    '<p>Anna</p>',
    '<img alt="logo" src="/home/anna/My Logo.png" width="80">',
    '<img src="https://example.com/a.png">',
    "<img src='data:image/gif;base64,R0lGOD=='>",
    '<img src="/home/anna/scan.tiff">',
    '<img src="logo.png">',
    '<img src="file:///home/anna/My%20Logo.png">',
  ].join('\n');
  const out = await inlineSignatureImages(sig, reader);
  assert.deepEqual(read, ['/home/anna/My Logo.png', '/home/anna/scan.tiff', '/home/anna/My Logo.png']);
  assert.equal(out, [
    '<p>Anna</p>',
    `<img alt="logo" src="${uri('/home/anna/My Logo.png')}" width="80">`,
    '<img src="https://example.com/a.png">',
    "<img src='data:image/gif;base64,R0lGOD=='>",
    `<img src="${IMAGE_PLACEHOLDER_URI}">`,
    `<img src="${IMAGE_PLACEHOLDER_URI}">`,
    `<img src="${uri('/home/anna/My Logo.png')}">`,
  ].join('\n'));

  // Embedding at the pick: what cannot be read stays as written (the placeholder is a matter of showing it).
  assert.equal(await inlineSignatureImages(sig, reader, { keepUnread: true }), [
    '<p>Anna</p>',
    `<img alt="logo" src="${uri('/home/anna/My Logo.png')}" width="80">`,
    '<img src="https://example.com/a.png">',
    "<img src='data:image/gif;base64,R0lGOD=='>",
    '<img src="/home/anna/scan.tiff">',
    '<img src="logo.png">',
    `<img src="${uri('/home/anna/My Logo.png')}">`,
  ].join('\n'));

  // Unquoted sources are inlined only when the signature has no quoted one.
  assert.equal(await inlineSignatureImages('<img src=/a.png alt=x>', reader), `<img src="${uri('/a.png')}" alt=x>`);
  assert.equal(await inlineSignatureImages('<img src=/a.png><img src="/b.png">', reader), `<img src=/a.png><img src="${uri('/b.png')}">`);
  // The same tag twice: each occurrence in turn.
  assert.equal(await inlineSignatureImages('<img src="/a.png"><img src="/a.png">', reader), `<img src="${uri('/a.png')}"><img src="${uri('/a.png')}">`);
  assert.equal(await inlineSignatureImages('', reader), '');
  assert.equal(await inlineSignatureImages('Anna, no images', reader), 'Anna, no images');
});

test('the placeholder image: a grey 100 x 100 square with the text, as SVG in Base64', () => {
  assert.match(IMAGE_PLACEHOLDER_URI, /^data:image\/svg\+xml;base64,/);
  const svg = Buffer.from(IMAGE_PLACEHOLDER_URI.split(',')[1], 'base64').toString('utf8');
  for (const part of ['width="100"', 'height="100"', 'fill="#ccc"', 'font-family="Arial"', 'font-size="14"', 'fill="#666"', '>Bąd wczytania<', 'text-anchor="middle"']) {
    assert.ok(svg.includes(part), part);
  }
});

test('the settings preview collapses blanks and blank lines between tags only; plain text becomes HTML', () => {
  assert.equal(collapseSignatureWhitespace('<p>Anna \t  K.\n  \n\nCEO</p>  x  '), '<p>Anna K.\nCEO</p>  x  ');
  assert.equal(signatureAsHtml('Anna <CEO> & co\nline 2'), 'Anna &lt;CEO&gt; &amp; co<br>line 2');
});

test('a signature is HTML when it holds markup of HTML or comes from an HTML file; other text is text', () => {
  const cases = [
    // [signature, markup]
    ['Anna Nowak <anna@example.pl>', false],
    ['Anna Nowak\n<anna.nowak@firma.example.pl>\ntel. <+48 600 100 200>', false],
    ['if a<b then', false],
    ['AT&T, R&D; Smith & Co', false],
    ['<p>Anna</p>', true],
    ['Anna<BR/>CEO', true],
    ['Anna <b>Nowak</b>', true],
    ['<a href="https://firma.example.pl">firma</a>', true],
    ['<img src=logo.png>', true],
    ['<!-- stopka -->Anna', true],
    ['<!DOCTYPE html><html><body>Anna</body></html>', true],
    ['Anna &amp; Jan', true],
    ['&#169; 2024 Firma', true],
  ];
  assert.deepEqual(cases.map(([text]) => [text, hasHtmlMarkup(text)]), cases);
  assert.equal(signatureAsHtml('Anna Nowak <anna@example.pl>'), 'Anna Nowak &lt;anna@example.pl&gt;');
  assert.equal(signatureAsHtml('Anna <b>Nowak</b>'), 'Anna <b>Nowak</b>');
  assert.equal(signatureAsHtml('Anna Nowak <anna@example.pl>', { fromHtmlFile: true }), 'Anna Nowak <anna@example.pl>');
});
