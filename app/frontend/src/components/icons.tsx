// The few icons the toolkit does not bring.
import { Icon, type IconProps } from "@chakra-ui/react";

function strokeIcon(d: string, strokeWidth = 2) {
  return function StrokeIcon(props: IconProps) {
    return (
      <Icon boxSize="3" {...props}>
        <svg viewBox="0 0 24 24">
          <path fill="none" stroke="currentColor" strokeWidth={strokeWidth} strokeLinecap="round" strokeLinejoin="round" d={d} />
        </svg>
      </Icon>
    );
  };
}

export const ExternalLinkIcon = strokeIcon("M18 13v6a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h6M15 3h6v6M10 14 21 3");
export const PencilIcon = strokeIcon("M12 20h9M16.5 3.5a2.12 2.12 0 0 1 3 3L7 19l-4 1 1-4Z");
export const TickIcon = strokeIcon("m5 12 5 5L20 7", 3);
export const AlertIcon = strokeIcon(
  "M12 9v4m0 4h.01M10.3 3.9 1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0Z",
);
