import type { NodeView } from '../state/nodeRecords';
import { dictionaries } from '../i18n/lookup';

/** Separators between the tags of one node: commas, semicolons (also full-width), bars, slashes, line feeds. */
const TAG_SEPARATORS = /[,\uff0c;\uff1b|/\\\n]+/;

export interface TagPicture {
  key: string;
  label: string;
  address: string;
}

/**
 * The tag pictures of a node's tag text. Only a-z, 0-9 and underscore survive in a key, so a
 * tag can never change the picture address beyond its last query value; repeated keys and tags
 * without any of those characters get no picture, and without a configured picture host there
 * are none at all.
 */
export function parseTagPictures(tagText: string, prefix: string): TagPicture[] {
  const trimmedPrefix = prefix.trim();
  if (trimmedPrefix === '') {
    return [];
  }
  const pictures: TagPicture[] = [];
  const seen = new Set<string>();
  for (const piece of tagText.split(TAG_SEPARATORS)) {
    const label = piece.trim();
    const key = label.toLowerCase().replace(/[^a-z0-9_]/g, '');
    if (key === '' || seen.has(key)) {
      continue;
    }
    seen.add(key);
    pictures.push({ key, label, address: `${trimmedPrefix}${encodeURIComponent(key)}` });
  }
  return pictures;
}

/** The no-tag texts of every language, which stand in for a missing tag in `NodeView.tag`. */
const NO_TAG_TEXTS: ReadonlySet<string> = new Set(['No tag', ...Object.values(dictionaries).map((d) => d['node.noTag'])]);

/**
 * The node's own tag text for its pictures: empty when the node has no tag, so that the no-tag
 * text shown in its place is never sent to the picture host as a tag.
 */
export function pictureTagText(node: Pick<NodeView, 'tag'>): string {
  return NO_TAG_TEXTS.has(node.tag.trim()) ? '' : node.tag;
}
