// The answer of preview_adopt: the adoption of one source as a rewrite to
// confirm. An answer for another path is refused before anything is shown.

import { readRewrite, type Rewrite } from '../board/diff-rows';

export const ADOPT_MISMATCH = '预览来源不一致，未写入文件。';
export const ADOPT_PREVIEW_INVALID = 'preview_adopt 没有返回完整的接管预览';

export function readAdoptPreview(value: unknown, path: string): Rewrite {
  if (typeof value !== 'object' || value === null || (value as { source_path?: unknown }).source_path !== path) {
    throw new Error(ADOPT_MISMATCH);
  }
  return readRewrite(value, ADOPT_PREVIEW_INVALID);
}
