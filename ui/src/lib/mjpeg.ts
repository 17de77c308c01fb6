// Splits a multipart MJPEG byte stream ("--frame" parts with a Content-Length) into JPEG
// images. Bytes are pushed as they arrive; every complete image is returned in order.
const BOUNDARY = new TextEncoder().encode('--frame\r\n');
const HEAD_END = new TextEncoder().encode('\r\n\r\n');

function indexOf(hay: Uint8Array, needle: Uint8Array, from: number): number {
  outer: for (let i = Math.max(0, from); i <= hay.length - needle.length; i++) {
    for (let j = 0; j < needle.length; j++) if (hay[i + j] !== needle[j]) continue outer;
    return i;
  }
  return -1;
}

export class MjpegParser {
  private buf = new Uint8Array(0);
  // The largest image we accept; a broken length must not make us buffer forever.
  static readonly MAX_IMAGE = 16 << 20;

  push(chunk: Uint8Array): Uint8Array[] {
    const next = new Uint8Array(this.buf.length + chunk.length);
    next.set(this.buf, 0);
    next.set(chunk, this.buf.length);
    this.buf = next;
    const images: Uint8Array[] = [];
    for (;;) {
      const b = indexOf(this.buf, BOUNDARY, 0);
      if (b < 0) break;
      const headStart = b + BOUNDARY.length;
      const he = indexOf(this.buf, HEAD_END, headStart);
      if (he < 0) break;
      const headers = new TextDecoder().decode(this.buf.subarray(headStart, he));
      const m = /content-length:\s*(\d+)/i.exec(headers);
      const bodyStart = he + HEAD_END.length;
      if (!m || Number(m[1]) > MjpegParser.MAX_IMAGE) {
        this.buf = this.buf.slice(bodyStart);
        continue;
      }
      const len = Number(m[1]);
      if (this.buf.length < bodyStart + len) break;
      images.push(this.buf.slice(bodyStart, bodyStart + len));
      let rest = bodyStart + len;
      if (this.buf[rest] === 13 && this.buf[rest + 1] === 10) rest += 2;
      this.buf = this.buf.slice(rest);
    }
    return images;
  }
}
