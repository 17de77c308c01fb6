// The help document: Markdown-like text split into sections and rendered to HTML by a small
// renderer that escapes every character of the text first, so the only markup in the result is
// the renderer's own. Links become buttons carrying the address in a data attribute; the page
// opens them only through the native `openUrl`.
export interface HelpSection {
  id: string;
  title: string;
  html: string;
}
export interface HelpDoc {
  title: string;
  lead: string;
  sections: HelpSection[];
}

export function escapeHtml(s: string): string {
  return s
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

export function slug(title: string): string {
  const s = title
    .toLowerCase()
    .replace(/ä/g, 'ae')
    .replace(/ö/g, 'oe')
    .replace(/ü/g, 'ue')
    .replace(/ß/g, 'ss')
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '');
  return s || 'section';
}

// Inline marks on already escaped text.
export function inline(escaped: string): string {
  const codes: string[] = [];
  // NUL cannot stand in escaped text, so it marks where a code span goes back in.
  let s = escaped.replace(/`([^`]+)`/g, (_, c: string) => `\u0000${codes.push(c) - 1}\u0000`);
  s = s.replace(/\[([^\]]+)\]\(([^)\s]+)\)/g, (_, text: string, url: string) =>
    /^(https?:|mailto:)/i.test(url) ? `<a href="#" class="help-link" data-url="${url}">${text}</a>` : text,
  );
  s = s.replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>').replace(/\*([^*]+)\*/g, '<em>$1</em>');
  // eslint-disable-next-line no-control-regex
  return s.replace(/\u0000(\d+)\u0000/g, (_, i: string) => `<code>${codes[Number(i)]}</code>`);
}

const isSep = (l: string) => /^[|\-:\s]+$/.test(l) && l.includes('-');
const cells = (l: string) =>
  l
    .trim()
    .replace(/^\|/, '')
    .replace(/\|$/, '')
    .split('|')
    .map((c) => inline(c.trim()));

export function renderBody(text: string): string {
  const lines = escapeHtml(text).split('\n');
  const out: string[] = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (!line.trim()) {
      i++;
      continue;
    }
    const h = /^#{3,6}\s+(.*)$/.exec(line);
    if (h) {
      out.push(`<h3>${inline(h[1])}</h3>`);
      i++;
      continue;
    }
    if (line.trim() === '---') {
      out.push('<hr>');
      i++;
      continue;
    }
    if (line.startsWith('|') && i + 1 < lines.length && isSep(lines[i + 1])) {
      const head = cells(line);
      i += 2;
      const rows: string[][] = [];
      while (i < lines.length && lines[i].startsWith('|')) rows.push(cells(lines[i++]));
      out.push(
        `<div class="table-wrap"><table><thead><tr>${head.map((c) => `<th>${c}</th>`).join('')}</tr></thead><tbody>${rows
          .map((r) => `<tr>${r.map((c) => `<td>${c}</td>`).join('')}</tr>`)
          .join('')}</tbody></table></div>`,
      );
      continue;
    }
    const bullet = /^[*-] /;
    const num = /^\d+\. /;
    if (bullet.test(line) || num.test(line)) {
      const ordered = num.test(line);
      const re = ordered ? num : bullet;
      const items: string[] = [];
      while (i < lines.length && (re.test(lines[i]) || (/^\s+\S/.test(lines[i]) && items.length))) {
        if (re.test(lines[i])) items.push(lines[i].replace(re, ''));
        else items[items.length - 1] += ' ' + lines[i].trim();
        i++;
      }
      const tag = ordered ? 'ol' : 'ul';
      out.push(`<${tag}>${items.map((it) => `<li>${inline(it)}</li>`).join('')}</${tag}>`);
      continue;
    }
    const para: string[] = [];
    while (
      i < lines.length &&
      lines[i].trim() &&
      !/^#{3,6}\s/.test(lines[i]) &&
      lines[i].trim() !== '---' &&
      !bullet.test(lines[i]) &&
      !num.test(lines[i]) &&
      !lines[i].startsWith('|')
    )
      para.push(lines[i++].trim());
    if (!para.length) para.push(lines[i++].trim());
    out.push(`<p>${inline(para.join(' '))}</p>`);
  }
  return out.join('');
}

export function parseHelp(source: string): HelpDoc {
  const lines = source.replace(/\r\n?/g, '\n').split('\n');
  let title = '';
  const lead: string[] = [];
  const raw: { title: string; body: string[] }[] = [];
  for (const line of lines) {
    const h2 = /^##\s+(.*)$/.exec(line);
    const h1 = /^#\s+(.*)$/.exec(line);
    if (h2) raw.push({ title: h2[1].replace(/^\d+\.\s*/, '').trim(), body: [] });
    else if (h1 && !raw.length) title = h1[1].trim();
    else if (raw.length) raw[raw.length - 1].body.push(line);
    else if (line.trim() && line.trim() !== '---') lead.push(line.trim());
  }
  const seen = new Map<string, number>();
  const sections = raw.map((s) => {
    const base = slug(s.title);
    const n = (seen.get(base) ?? 0) + 1;
    seen.set(base, n);
    const body = [...s.body];
    while (body.length && !body[body.length - 1].trim()) body.pop();
    if (body.length && body[body.length - 1].trim() === '---') body.pop();
    return { id: n > 1 ? `${base}-${n}` : base, title: s.title, html: renderBody(body.join('\n')) };
  });
  return { title, lead: inline(escapeHtml(lead.join(' '))), sections };
}
