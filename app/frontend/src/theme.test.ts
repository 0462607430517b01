import { createSystem, defaultConfig } from "@chakra-ui/react";
import { config, system } from "./theme";

it("is the toolkit's default system with the page's own configuration", () => {
  const expected = createSystem(defaultConfig, config);
  expect(JSON.stringify(system._config)).toBe(JSON.stringify(expected._config));
  expect(system.getTokenCss()).toEqual(expected.getTokenCss());
});
