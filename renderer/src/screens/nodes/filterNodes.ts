import type { NodeView } from '../../state/nodeRecords';
import { findCountryCodes } from '../../countries/findCountryCodes';

/**
 * The nodes a search shows, in list order: those whose name and tag contain it, whose country
 * code contains it, or whose country it names in any of the page's languages.
 */
export function filterNodes<T extends Pick<NodeView, 'name' | 'tag' | 'countryCode'>>(nodes: readonly T[], search: string): T[] {
  const query = search.trim().toLowerCase();
  if (query === '') {
    return [...nodes];
  }
  const upperQuery = query.toUpperCase();
  const namedCodes = new Set(findCountryCodes(query));
  return nodes.filter((node) => {
    if (`${node.name} ${node.tag}`.toLowerCase().includes(query)) {
      return true;
    }
    const code = node.countryCode ?? '';
    return code !== '' && (code.includes(upperQuery) || namedCodes.has(code));
  });
}
