import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { TooltipProvider } from "@/components/ui/tooltip";
import type { Connection, ConnectionInput } from "@/lib/types";
import { shopConnection } from "@/test/connections";
import { installFakeRuntime, type FakeRuntime } from "@/test/fakeRuntime";
import { ConnectionForm } from "./ConnectionForm";

let runtime: FakeRuntime;
beforeEach(() => {
  runtime = installFakeRuntime();
});

function renderForm(props: { connection?: Connection | null; onSave?: (input: ConnectionInput) => Promise<void> } = {}) {
  const onOpenChange = vi.fn();
  const onSave = props.onSave ?? vi.fn(async () => {});
  render(
    <TooltipProvider>
      <ConnectionForm open onOpenChange={onOpenChange} onSave={onSave} connection={props.connection ?? null} />
    </TooltipProvider>,
  );
  return { onOpenChange, onSave, user: userEvent.setup() };
}

const saveButton = () => screen.getByRole("button", { name: /Add Connection|Save Changes/ });

async function fillPostgres(user: ReturnType<typeof userEvent.setup>) {
  await user.type(screen.getByLabelText(/Connection Name/), "Orders");
  await user.type(screen.getByLabelText("Database"), "orders");
  await user.type(screen.getByLabelText("Username"), "app");
}

describe("ConnectionForm", () => {
  it("saves only after a test of exactly the values in the form", async () => {
    const { user, onSave, onOpenChange } = renderForm();
    await fillPostgres(user);
    expect(saveButton()).toBeDisabled();

    await user.click(screen.getByRole("button", { name: "Test Connection" }));
    expect(await screen.findByText("Connection successful — ready to save")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Test Passed" })).toBeEnabled();
    expect(runtime.calls.map((c) => c.operation)).toEqual(["TestConnectionInput"]);

    // The name is not part of what was tested; the username is.
    await user.type(screen.getByLabelText(/Connection Name/), " DB");
    expect(saveButton()).toBeEnabled();
    await user.type(screen.getByLabelText("Username"), "x");
    expect(screen.queryByText("Connection successful — ready to save")).not.toBeInTheDocument();
    expect(saveButton()).toBeDisabled();

    await user.click(screen.getByRole("button", { name: "Test Connection" }));
    await user.click(await screen.findByRole("button", { name: "Add Connection" }));
    await waitFor(() => expect(onOpenChange).toHaveBeenCalledWith(false));
    expect(onSave).toHaveBeenCalledWith({ name: "Orders DB", type: "postgres", host: "localhost", port: 5432, database: "orders", username: "appx" });
  });

  it("keeps a failure on screen while the fields change, until the next test", async () => {
    runtime.reject("TestConnectionInput", "connect: failed to ping postgres: connection refused");
    const { user } = renderForm();
    await fillPostgres(user);
    await user.click(screen.getByRole("button", { name: "Test Connection" }));
    expect(await screen.findByText("connect: failed to ping postgres: connection refused")).toBeInTheDocument();
    await user.type(screen.getByLabelText("Password"), "secret");
    expect(screen.getByText("connect: failed to ping postgres: connection refused")).toBeInTheDocument();
    expect(saveButton()).toBeDisabled();
  });

  it("shows a failed save's error and stays open", async () => {
    const onSave = vi.fn(async () => {
      throw "connection 7 not found";
    });
    const connection = shopConnection();
    const { user, onOpenChange } = renderForm({ connection, onSave });
    expect(screen.getByRole("heading", { name: "Edit Connection" })).toBeInTheDocument();
    expect(screen.getByLabelText(/File Path/)).toHaveValue("/data/shop.db");
    await user.click(screen.getByRole("button", { name: "Test Connection" }));
    await user.click(await screen.findByRole("button", { name: "Save Changes" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("connection 7 not found");
    expect(onOpenChange).not.toHaveBeenCalled();
    expect(saveButton()).toBeEnabled();
    // A SQLite test never reaches the backend.
    expect(runtime.calls).toEqual([]);
  });

  it("shows a field's error once it has been touched, and marks it invalid", async () => {
    const { user } = renderForm();
    const name = screen.getByLabelText(/Connection Name/);
    expect(screen.queryByText("Connection name is required")).not.toBeInTheDocument();
    await user.click(name);
    await user.tab();
    expect(screen.getByText("Connection name is required")).toBeInTheDocument();
    expect(name).toHaveAttribute("aria-invalid", "true");
    expect(screen.getByRole("button", { name: "Test Connection" })).toBeDisabled();
  });

  it("switches engines and methods with the engine's port and the reveal control", async () => {
    const { user } = renderForm();
    await user.clear(screen.getByLabelText("Port"));
    await user.type(screen.getByLabelText("Port"), "6000");
    await user.click(screen.getByRole("button", { name: "MySQL" }));
    expect(screen.getByLabelText("Port")).toHaveValue("3306");
    await user.click(screen.getByRole("radio", { name: "Connection String" }));
    const field = screen.getByLabelText(/Connection String/, { selector: "input" });
    expect(field).toHaveAttribute("type", "password");
    expect(field).toHaveAttribute("placeholder", "mysql://user:password@host:port/database");
    await user.click(screen.getByRole("button", { name: "Show connection string" }));
    expect(field).toHaveAttribute("type", "text");
    await user.click(screen.getByRole("button", { name: "SQLite" }));
    expect(screen.getByText("Absolute path to your .db or .sqlite file")).toBeInTheDocument();
  });

  it("shows Browse's error as a toast-free path: a cancelled dialog changes nothing", async () => {
    runtime.answer("BrowseForSQLiteFile", "");
    const { user } = renderForm();
    await user.click(screen.getByRole("button", { name: "SQLite" }));
    await user.type(screen.getByLabelText(/File Path/), "/keep.db");
    await user.click(screen.getByRole("button", { name: "Browse" }));
    expect(screen.getByLabelText(/File Path/)).toHaveValue("/keep.db");
    runtime.answer("BrowseForSQLiteFile", "/chosen/file.sqlite");
    await user.click(screen.getByRole("button", { name: "Browse" }));
    expect(screen.getByLabelText(/File Path/)).toHaveValue("/chosen/file.sqlite");
  });
});
