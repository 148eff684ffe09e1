// Task bodies rendered as elements (never as HTML text).

import { memo, type ReactNode } from 'react';
import { parseInline, type MdNode } from './markdown';

function render(nodes: readonly MdNode[]): ReactNode[] {
  return nodes.map((node, i) => {
    switch (node.kind) {
      case 'text':
        return node.text;
      case 'code':
        return (
          <code key={i} className="md-code">
            {node.text}
          </code>
        );
      case 'strong':
        return (
          <strong key={i} className="md-strong">
            {render(node.children)}
          </strong>
        );
      case 'em':
        return (
          <em key={i} className="md-em">
            {render(node.children)}
          </em>
        );
      case 'del':
        return (
          <del key={i} className="md-del">
            {render(node.children)}
          </del>
        );
      case 'link':
        return (
          <a key={i} className="md-link" href={node.href} target="_blank" rel="noreferrer noopener">
            {render(node.children)}
          </a>
        );
      default:
        return null;
    }
  });
}

/** One task body as inline Markdown. */
export const InlineMarkdown = memo(function InlineMarkdown({ text }: { text: string }) {
  return <>{render(parseInline(text))}</>;
});
